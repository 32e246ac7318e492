#pragma once
// Usable memory as the block's E820 table describes it. Firmware does report reserved ranges
// lying inside usable ones; such an overlap is not usable, so every reader that chooses usable
// memory takes the other entries out of the usable ones. A table without overlaps reads exactly
// as its usable entries.
#include "image/format/param_block.h"

// The count is a byte from the loader; the table holds no more than e820_max_ranges.
inline u32 e820_entry_count(const boot_param_block* block) {
  return block->e820_range_count < e820_max_ranges ? block->e820_range_count : e820_max_ranges;
}

// Firmware and loaders may describe memory up to the top of the address space.
inline u64 e820_entry_end(const address_range_descriptor& e) {
  return e.base_addr + e.length < e.base_addr ? ~0ull : e.base_addr + e.length;
}

// The lowest-based entry other than usable memory that overlaps [start, end): true with its
// extent in [*base, *end_out), false when none does.
inline bool e820_reserved_overlap(const boot_param_block* block, u64 start, u64 end, u64* base,
                                  u64* end_out) {
  bool any = false;
  u64 lowest = 0, lowest_end = 0;
  for (u32 i = 0, n = e820_entry_count(block); i < n; ++i) {
    const address_range_descriptor& o = block->e820_ranges[i];
    if (o.type == AddressRangeMemory || o.length == 0) continue;
    const u64 o_end = e820_entry_end(o);
    if (o.base_addr >= end || o_end <= start) continue;
    if (!any || o.base_addr < lowest) {
      lowest = o.base_addr;
      lowest_end = o_end;
      any = true;
    }
  }
  *base = lowest;
  *end_out = lowest_end;
  return any;
}

// Calls visit(base, length) for each piece of the usable entry e that no other entry overlaps,
// in ascending order; stops and answers true as soon as visit does. An entry without overlaps
// is handed over as it stands.
template <typename Visit>
bool e820_usable_pieces(const boot_param_block* block, const address_range_descriptor& e,
                        Visit&& visit) {
  const u64 end = e820_entry_end(e);
  u64 s = e.base_addr, o_base, o_end;
  if (!e820_reserved_overlap(block, s, end, &o_base, &o_end)) return visit(e.base_addr, e.length);
  do {
    if (o_base > s && visit(s, o_base - s)) return true;
    if (o_end >= end) return false;
    s = o_end;  // past the overlap, which ends above s
  } while (e820_reserved_overlap(block, s, end, &o_base, &o_end));
  return visit(s, end - s);
}
