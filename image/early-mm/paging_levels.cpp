#include "image/early-mm/paging_levels.h"

#include "image/arch/system_regs.h"

// The depth is not switched yet: the image keeps the paging mode it was entered in and
// records it, so that the table code walks the tables in force correctly.

namespace {
constexpr u64 cr4_la57 = 1ull << 12;
}

extern "C" {

[[gnu::section(".data.paging_levels")]] u32 paging_5level_active = 0;
[[gnu::section(".data.paging_levels")]] u32 top_level_shift = 39;
[[gnu::section(".data.paging_levels")]] u32 pml4_table_entries = 1;

void select_paging_levels(boot_param_block*, u64) {
  bool five = arch_read_cr4() & cr4_la57;
  paging_5level_active = five ? 1 : 0;
  top_level_shift = five ? 48 : 39;
  pml4_table_entries = five ? 512 : 1;
}

}  // extern "C"
