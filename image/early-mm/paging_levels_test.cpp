#include "image/early-mm/paging_levels.h"

#include <gtest/gtest.h>

#include "testing/fakes/fake_system_regs.h"

namespace {

TEST(PagingLevels, RecordTheDepthInForce) {
  struct { u64 cr4; u32 active, shift, entries; } cases[] = {
      {0x20, 0, 39, 1},             // PAE only: 4-level paging
      {0x20 | 0x1000, 1, 48, 512},  // LA57: 5-level paging
  };
  for (const auto& c : cases) {
    fake::reset_system_regs();
    fake::system_regs().cr4 = c.cr4;
    select_paging_levels(nullptr, 0);
    EXPECT_EQ(paging_5level_active, c.active);
    EXPECT_EQ(top_level_shift, c.shift);
    EXPECT_EQ(pml4_table_entries, c.entries);
  }
}

}  // namespace
