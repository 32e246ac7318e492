// The identity-map builder against page tables in host memory: host addresses stand for
// physical ones, so a walk of the tables it wrote is a walk of plain memory.
#include "image/early-mm/ident_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "image/early-mm/paging_levels.h"
#include "image/early-mm/testdata/table_walk.h"
#include "image/guest/sev.h"

namespace {

constexpr u64 mib2 = 1ull << 21;
constexpr u64 gib = 1ull << 30;

void set_levels(int levels) { set_paging_depth(levels); }

// A pool of zeroed, page-aligned host pages; `on_take` sees every request.
struct pool {
  explicit pool(int pages) {
    base = static_cast<u8*>(std::aligned_alloc(4096, (pages + 1) * 4096));
    std::memset(base, 0, (pages + 1) * 4096);
    top = reinterpret_cast<u64*>(base);  // the top-level table is not taken from the pool
    p = {reinterpret_cast<u64>(base) + 4096, u64(pages) * 4096, 0};
    config = {take, this, boot_leaf_flags, 0, false, 0};
  }
  ~pool() { std::free(base); }
  static void* take(void* self) {
    auto* me = static_cast<pool*>(self);
    if (me->on_take) me->on_take();
    return table_pool_take_page(&me->p);
  }
  int map(u64 start, u64 end) { return kernel_ident_mapping_init(&config, top, start, end); }
  int pages_used() const { return int(p.pool_used / 4096); }

  u8* base;
  u64* top;
  table_page_pool p;
  ident_map_config config;
  std::function<void()> on_take;
};

class IdentMap : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    set_levels(GetParam());
    mem_encrypt_mask = 0;
  }
  void TearDown() override { set_levels(4); }
};

struct range_case {
  const char* what;
  u64 start, end;
  int tables4, tables5;  // new tables taken at 4 and at 5 levels
};

TEST_P(IdentMap, RangesAcrossEveryBoundaryMapWholeTwoMegabytePagesAndNothingElse) {
  const range_case cases[] = {
      {"inside one 2 MiB page", 0x1000, 0x2000, 2, 3},
      {"across 2 MiB", 0x1FF000, 0x201000, 2, 3},
      {"across 1 GiB", gib - 0x1000, gib + 0x1000, 3, 4},
      {"across 512 GiB", (1ull << 39) - 0x1000, (1ull << 39) + 0x1000, 4, 5},
      {"above 4 GiB, several pages", 0x140000000, 0x140600001, 2, 3},
  };
  for (const auto& c : cases) {
    pool pl(16);
    ASSERT_EQ(pl.map(c.start, c.end), 0) << c.what;
    EXPECT_EQ(pl.pages_used(), GetParam() == 5 ? c.tables5 : c.tables4) << c.what;
    const u64 first = c.start & ~(mib2 - 1), last = (c.end + mib2 - 1) & ~(mib2 - 1);
    for (u64 a = first; a < last; a += mib2)
      EXPECT_EQ(leaf_of(pl.top, a), a | boot_leaf_flags) << c.what << " at " << std::hex << a;
    EXPECT_EQ(leaf_of(pl.top, first - mib2), 0u) << c.what;
    EXPECT_EQ(leaf_of(pl.top, last), 0u) << c.what;
    EXPECT_EQ(pl.config.table_flags, default_table_flags);
  }
}

TEST_P(IdentMap, AcrossTheTopLevelSpanOfFiveLevelPaging) {
  if (GetParam() != 5) GTEST_SKIP() << "a 256 TiB span exists only with 5 levels";
  pool pl(16);
  const u64 edge = 1ull << 48;
  ASSERT_EQ(pl.map(edge - 0x1000, edge + 0x1000), 0);
  EXPECT_EQ(pl.pages_used(), 6);
  EXPECT_EQ(leaf_of(pl.top, edge - mib2), (edge - mib2) | boot_leaf_flags);
  EXPECT_EQ(leaf_of(pl.top, edge), edge | boot_leaf_flags);
}

// The last span of the address space has no next boundary; its end must not wrap to 0 and
// send the walk back to address 0.
TEST_P(IdentMap, TopOfTheAddressSpaceMapsOnlyItsOwnPage) {
  pool pl(16);
  ASSERT_EQ(pl.map(~0ull - 3 * mib2 + 1, ~0ull - mib2 + 1), 0);
  EXPECT_EQ(pl.pages_used(), GetParam() == 5 ? 3 : 2);
  EXPECT_EQ(pl.top[0], 0u);
}

TEST_P(IdentMap, EmptyOrReversedRangeWritesNothing) {
  pool pl(4);
  EXPECT_EQ(pl.map(0x200000, 0x200000), 0);
  EXPECT_EQ(pl.map(0x400000, 0x200000), 0);
  EXPECT_EQ(pl.pages_used(), 0);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(pl.top[i], 0u);
}

TEST_P(IdentMap, MappingTwiceChangesNothing) {
  pool pl(16);
  ASSERT_EQ(pl.map(0x3FE00000, 0x40400000), 0);
  const int used = pl.pages_used();
  std::vector<u8> before(pl.base, pl.base + 17 * 4096);
  ASSERT_EQ(pl.map(0x3FE00000, 0x40400000), 0);
  EXPECT_EQ(pl.pages_used(), used);
  EXPECT_EQ(std::memcmp(before.data(), pl.base, before.size()), 0);
}

TEST_P(IdentMap, PresentEntriesAreLeftAlone) {
  pool pl(16);
  ASSERT_EQ(pl.map(0, mib2), 0);  // builds the tables down to the 2 MiB level
  u64* pdpt = GetParam() == 5 ? entry_table(entry_table(pl.top[0])[0]) : entry_table(pl.top[0]);
  u64* pd = entry_table(pdpt[0]);
  alignas(4096) static u64 split[512];
  pd[1] = reinterpret_cast<u64>(split) | 0x63;  // a 2 MiB range split into 4 KiB pages
  pd[2] = pte_global;                              // not present, but marked: left untouched
  pdpt[1] = 0x123 * gib | 0x1E3;                   // a present 1 GiB page of another address
  const int used = pl.pages_used();
  ASSERT_EQ(pl.map(0, 2 * gib), 0);
  EXPECT_EQ(pd[1], reinterpret_cast<u64>(split) | 0x63);
  EXPECT_EQ(pd[2], pte_global);
  EXPECT_EQ(pdpt[1], 0x123 * gib | 0x1E3);
  EXPECT_EQ(pd[3], 3 * mib2 | boot_leaf_flags);
  EXPECT_EQ(pl.pages_used(), used);
}

TEST_P(IdentMap, FourLevelTopEntryIsAOneEntryTable) {
  if (GetParam() != 4) GTEST_SKIP();
  pool pl(8);
  ASSERT_EQ(pl.map(0x100000000, 0x180000000), 0);
  for (int i = 1; i < 512; ++i) EXPECT_EQ(pl.top[i], 0u) << i;
  EXPECT_NE(pl.top[0] & pte_present, 0u);
}

TEST_P(IdentMap, ExhaustedPoolKeepsWhatWasLinkedAndLinksNoHalfFilledTable) {
  // [0, 1 GiB + 2 MiB) needs a 512 GiB-level table (5 levels), a 1 GiB-level table and two
  // 2 MiB-level tables: give one page fewer.
  const int needed = GetParam() == 5 ? 4 : 3;
  pool pl(needed - 1);
  ASSERT_EQ(pl.map(0, mib2), 0);  // every table but the second 2 MiB-level one
  EXPECT_EQ(pl.map(0, gib + mib2), err_no_memory);
  EXPECT_EQ(pl.pages_used(), needed - 1);
  u64* pdpt = GetParam() == 5 ? entry_table(entry_table(pl.top[0])[0]) : entry_table(pl.top[0]);
  EXPECT_EQ(leaf_of(pl.top, 0), boot_leaf_flags);
  EXPECT_EQ(leaf_of(pl.top, gib - mib2), (gib - mib2) | boot_leaf_flags);
  EXPECT_EQ(pdpt[1], 0u) << "the table that could not be taken is not linked";

  // The failure one level up: the 1 GiB-level table was taken, but its 2 MiB-level table
  // was not, so the 512 GiB-level entry above it stays empty.
  pool fresh(1);
  EXPECT_EQ(fresh.map(0, mib2), err_no_memory);
  EXPECT_EQ(fresh.pages_used(), 1);
  EXPECT_EQ(fresh.top[0], 0u);
}

TEST_P(IdentMap, NewTableIsFilledBeforeTheEntryAboveItIsWritten) {
  pool pl(8);
  std::vector<u64> top_at_request;
  pl.on_take = [&] { top_at_request.push_back(pl.top[0]); };
  ASSERT_EQ(pl.map(0, mib2), 0);
  ASSERT_EQ(top_at_request.size(), GetParam() == 5 ? 3u : 2u);
  for (u64 e : top_at_request) EXPECT_EQ(e, 0u) << "linked before its lower tables existed";
  EXPECT_NE(pl.top[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(Depths, IdentMap, ::testing::Values(4, 5),
                         [](const auto& info) { return std::to_string(info.param) + "level"; });

TEST(IdentMapFlags, DefaultTableFlagsCarryTheEncryptionBitAndAllowedBitsApply) {
  set_levels(4);
  mem_encrypt_mask = 1ull << 51;
  entry_allowed_bits = ~pte_writable;
  pool pl(4);
  pl.config.leaf_flags = boot_leaf_flags | mem_encrypt_mask;
  ASSERT_EQ(pl.map(0, mib2), 0);
  EXPECT_EQ(pl.config.table_flags, (default_table_flags | mem_encrypt_mask) & ~pte_writable);
  EXPECT_EQ(pl.top[0] & 0xFFF, (default_table_flags & ~pte_writable));
  entry_allowed_bits = ~0ull;
  mem_encrypt_mask = 0;
}

TEST(IdentMapFlags, OneGigabyteLeavesOnlyForWholeAlignedSpans) {
  set_levels(4);
  pool pl(4);
  pl.config.allow_1g_leaves = true;
  ASSERT_EQ(pl.map(gib, 2 * gib + mib2), 0);
  u64* pdpt = entry_table(pl.top[0]);
  EXPECT_EQ(pdpt[1], gib | boot_leaf_flags);
  EXPECT_NE(pdpt[2] & pte_present, 0u);
  EXPECT_EQ(pdpt[2] & pte_large, 0u) << "a partial span gets a table";
  EXPECT_EQ(pl.pages_used(), 2);
}

TEST(IdentMapFlags, PhysOffsetShiftsTheMappedAddresses) {
  set_levels(4);
  pool pl(4);
  pl.config.phys_offset = 0x40000000;
  ASSERT_EQ(pl.map(0, mib2), 0);
  EXPECT_EQ(leaf_of(pl.top, 0x40000000), boot_leaf_flags);
}

TEST(TablePool, PagesInAddressOrderThenNull) {
  table_page_pool p{0x10000, 0x2000, 0};
  EXPECT_EQ(table_pool_take_page(&p), reinterpret_cast<void*>(0x10000));
  EXPECT_EQ(table_pool_take_page(&p), reinterpret_cast<void*>(0x11000));
  EXPECT_EQ(table_pool_take_page(&p), nullptr);
  EXPECT_EQ(p.pool_used, 0x2000u);
}

}  // namespace
