#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/placement/kaslr.h"
#include "image/runtime/boot_data.h"

namespace {

u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// Firmware and loaders may describe memory up to the top of the address space.
u64 end_of(mem_span m) { return m.base + m.length < m.base ? ~0ull : m.base + m.length; }

bool overlaps(mem_span o, u64 s, u64 e) { return o.base < e && s < end_of(o); }

void store(mem_span piece, u64 image_size) {
  if (placement.slot_run_count == slot_run_capacity) return;
  const u64 count = ((piece.length - image_size) >> slot_shift) + 1;
  placement.slot_runs[placement.slot_run_count++] = {piece.base, count};
  placement.slot_total += count;
}

// The lowest-based obstacle overlapping [s, e): excluded spans first, then the boot data
// records in chain order, each before its indirect target; ties keep the earlier one.
bool first_obstacle(u64 s, u64 e, mem_span* found) {
  bool any = false;
  auto consider = [&](mem_span o) {
    if (overlaps(o, s, e) && (!any || o.base < found->base)) {
      *found = o;
      any = true;
    }
  };
  for (const mem_span& span : placement.excluded_spans) consider(span);
  auto walk = boot_data_for_each(param_block_ptr, [&](u64 addr, const boot_data_record& rec) {
    consider({addr, sizeof(boot_data_record) + u64(rec.payload_len)});
    if (rec.record_type == bd_indirect) {
      if (const u8* p = boot_data_payload(addr, rec, sizeof(indirect_payload))) {
        const auto* ind = reinterpret_cast<const indirect_payload*>(p);
        if (indirect_target_occupied(rec, *ind)) consider({ind->target_addr, ind->target_len});
      }
    }
    return false;
  });
  // The records seen so far are avoided; the rest of a chain that never ends is unknown.
  if (walk == boot_data_walk::too_long && !placement.chain_warned) {
    placement.chain_warned = true;
    print_warning(boot_data_too_long_message);
  }
  return any;
}

}  // namespace

void record_slot_runs(mem_span piece, u64 image_size) {
  if (!placement.gib_pages_to_keep) {
    store(piece, image_size);
    return;
  }
  const u64 end = piece.base + piece.length;
  const u64 g0 = align_up(piece.base, gib);
  u64 g1 = end & ~(gib - 1);
  if (g0 >= g1) {
    store(piece, image_size);
    return;
  }
  if (g0 >= piece.base + image_size) store({piece.base, g0 - piece.base}, image_size);
  const u64 whole = (g1 - g0) >> gib_shift;
  if (placement.gib_pages_to_keep >= whole) {
    placement.gib_pages_to_keep -= whole;
  } else {
    g1 = g0 + (placement.gib_pages_to_keep << gib_shift);
    placement.gib_pages_to_keep = 0;
  }
  if (end >= g1 + image_size) store({g1, end - g1}, image_size);
}

void carve_region_slots(u64 start, u64 length, u64 minimum, u64 image_size) {
  u64 s = start > minimum ? start : minimum;
  const u64 region_end = end_of({start, length});
  const u64 e = region_end < placement.mem_limit ? region_end : placement.mem_limit;
  if (placement.slot_run_count == slot_run_capacity) return;
  for (;;) {
    // Past the end (also where the alignment would wrap) nothing is left.
    if (s > e || align_up(s, slot_align) < s) return;
    s = align_up(s, slot_align);
    if (e < s || e - s < image_size) return;
    mem_span o;
    if (!first_obstacle(s, e, &o)) {
      record_slot_runs({s, e - s}, image_size);
      return;
    }
    if (o.base >= s + image_size) record_slot_runs({s, o.base - s}, image_size);
    if (placement.slot_run_count == slot_run_capacity) return;
    // An obstacle reaching the top of the address space leaves nothing above it.
    if (o.base + o.length < o.base) return;
    s = o.base + o.length;
  }
}

bool slots_from_region(mem_span region, u64 minimum, u64 image_size) {
  if (!placement.immovable_span_count) {
    carve_region_slots(region.base, region.length, minimum, image_size);
    return placement.slot_run_count == slot_run_capacity;
  }
  const u64 region_end = end_of(region);
  for (int i = 0; i < placement.immovable_span_count; ++i) {
    const mem_span& span = placement.immovable_spans[i];
    const u64 span_end = end_of(span);
    if (span.base < region_end && region.base < span_end) {
      const u64 s = region.base > span.base ? region.base : span.base;
      const u64 e = region_end < span_end ? region_end : span_end;
      carve_region_slots(s, e - s, minimum, image_size);
      if (placement.slot_run_count == slot_run_capacity) return true;
    }
  }
  return false;
}
