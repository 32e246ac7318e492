#pragma once
// Test helper: walks page tables in host memory the way the processor would, at the depth the
// paging-level globals name.
#include "image/early-mm/ident_map.h"
#include "image/early-mm/paging_levels.h"

inline void set_paging_depth(int levels) {
  paging_5level_active = levels == 5;
  top_level_shift = levels == 5 ? 48 : 39;
  pml4_table_entries = levels == 5 ? 512 : 1;
}

// The entry mapping addr: a 2 MiB leaf or a 4 KiB entry; 0 when an absent entry is met.
inline u64 leaf_of(const u64* top, u64 addr) {
  const u64* t = top;
  if (paging_5level_active) {
    u64 e = t[(addr >> 48) & 511];
    if (!(e & pte_present)) return 0;
    t = entry_table(e);
  }
  for (unsigned shift : {39u, 30u, 21u, 12u}) {
    u64 e = t[(addr >> shift) & 511];
    if (shift == 12) return e;
    if (!(e & pte_present)) return 0;
    if (shift != 39 && (e & pte_large)) return e;
    t = entry_table(e);
  }
  return 0;
}
