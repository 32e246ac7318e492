#pragma once
// Identity mappings added to a 4-level tree of page tables, with table pages from a fixed pool.
// Only absent entries are filled, so what the entry code mapped stays as it is.
#include "image/format/types.h"

namespace probe {

// Top-level slots 0-255; slot 511 holds the kernel's own area.
inline constexpr u64 identity_reach = 1ull << 47;

struct identity_tables {
  u64* top;                // the PML4
  u64 (*pool)[512];        // zeroed, 4 KiB-aligned table pages
  usize pool_pages;
  u64 virt_minus_phys;     // a table page at physical p is reached at p + this
  bool gib_pages;          // the processor maps 1 GiB pages
  usize pool_used;
  bool complete;           // false once some span could not be mapped whole
  u64 end;                 // the highest address mapped up to

  // Maps [base, base + len) rounded out to 2 MiB; a whole aligned GiB inside it, where no
  // table is there yet, becomes one 1 GiB page.
  void map(u64 base, u64 len);
  // Whether every byte of [addr, addr + len) is mapped.
  bool mapped(u64 addr, u64 len) const;
};

}  // namespace probe
