#include "image/efi-stub/alloc.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/memmap.h"
#include "image/efi-stub/options.h"

namespace {

constexpr u64 pages_for(u64 size) { return (((size - 1) | 0xFFF) + 1) / efi::page_size; }
constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

u64 first_slot(const efi_memory_descriptor& d, u64 align, u64 min) {
  return align_up(d.physical_start > min ? d.physical_start : min, align);
}

// Granted pages must lie wholly at or below the limit the firmware was given: callers rely on
// it (the paging-switch area must lie below 4 GiB, and under 32-bit firmware the stub runs on
// an identity map of the low 4 GiB only). Pages past it go back. The status is the one the
// firmware should have given, none to be had below the limit, on which a caller with a second,
// higher limit tries that one.
efi_status granted_below(u64 base, u64 pages, u64 limit) {
  if (base <= limit && pages * efi::page_size - 1 <= limit - base) return efi::success;
  efi_free_pages(base, pages);
  stub_log_printf("\0013ERROR: Firmware allocated pages at 0x%lx, above the limit 0x%lx\n",
                  static_cast<unsigned long>(base), static_cast<unsigned long>(limit));
  return efi::out_of_resources;
}

}  // namespace

bool soft_reserve_honoured() { return !stub_opt_nosoftreserve; }

// Sizes a loader or a volume reports reach here: 0 and sizes whose page count wraps to 0 would
// succeed with nothing allocated.
constexpr bool size_fits_pages(u64 size) { return size != 0 && size <= ~u64{0} - 0xFFF; }

efi_status alloc_pages_below(u64 size, u64* address, u64 max) {
  if (!size_fits_pages(size)) return efi::invalid_parameter;
  if (!native_firmware_flag && max > 0xFFFFFFFF) max = 0xFFFFFFFF;
  // Below one whole page there is nothing to allocate; the limit must not wrap to "any".
  if (max < 0xFFF) return efi::not_found;
  const u64 limit = max == ~0ull ? max : ((max + 1) & ~u64{0xFFF}) - 1;
  u64 base = limit;
  efi_status s =
      efi_allocate_pages(efi::allocate_max_address, efi::loader_data, pages_for(size), &base);
  if (!efi::failed(s)) s = granted_below(base, pages_for(size), limit);
  if (!efi::failed(s)) *address = base;
  return s;
}

void free_page_range(u64 size, u64 address) {
  if (!size_fits_pages(size)) return;
  efi_free_pages(address, pages_for(size));
}

bool descriptor_usable(const efi_memory_descriptor& d) {
  if (d.type != efi::conventional_memory) return false;
  if (d.attribute & efi::memory_hot_pluggable) return false;
  if ((d.attribute & efi::memory_sp) && soft_reserve_honoured()) return false;
  return true;
}

u64 descriptor_slots(const efi_memory_descriptor& d, u64 size, u64 align, u64 min, u64 max) {
  // An empty descriptor, or one whose end lies beyond the address space, would make `last`
  // wrap and count slots that do not exist.
  const unsigned __int128 end =
      d.physical_start + static_cast<unsigned __int128>(d.number_of_pages) * efi::page_size;
  if (d.number_of_pages == 0 || end > (static_cast<unsigned __int128>(1) << 64)) return 0;
  u64 last = static_cast<u64>(end - 1);
  if (last > max) last = max;
  if (last < size || size == 0) return 0;
  const u64 first = first_slot(d, align, min);
  if (first < min) return 0;  // the alignment wrapped past the top
  const u64 top = (last - (size - 1)) & ~(align - 1);
  if (top < first) return 0;
  return (top - first) / align + 1;
}

efi_status random_physical_alloc(u64 size, u64 align, u64* address, u32 random, u32 memory_type,
                                 u64 min, u64 max) {
  memory_map_snapshot* map = nullptr;
  efi_status s = fetch_memory_map(&map, false);
  if (efi::failed(s)) return s;
  if (align < efi::page_size) align = efi::page_size;
  if (min == 0) min = align;
  const u64 sz = align_up(size, efi::page_size);
  const u64 n = snapshot_count(map);

  u64 total = 0, reliable = 0;
  for (u64 i = 0; i < n; ++i) {
    efi_memory_descriptor* d = snapshot_descriptor(map, i);
    const u64 slots = descriptor_usable(*d) ? descriptor_slots(*d, sz, align, min, max) : 0;
    // The private copy is never handed on: its VirtualStart holds the count for pass two.
    d->virtual_start = slots;
    total += slots;
    if (d->attribute & efi::memory_more_reliable) reliable += slots;
  }
  const bool only_reliable = reliable > 0;
  if (only_reliable) total = reliable;

  u64 target = static_cast<u64>((static_cast<unsigned __int128>(total) * random) >> 32);
  s = efi::not_found;
  for (u64 i = 0; i < n && total; ++i) {
    const efi_memory_descriptor* d = snapshot_descriptor(map, i);
    if (only_reliable && !(d->attribute & efi::memory_more_reliable)) continue;
    if (target >= d->virtual_start) {
      target -= d->virtual_start;
      continue;
    }
    u64 base = first_slot(*d, align, min) + target * align;
    s = efi_allocate_pages(efi::allocate_address, memory_type, sz / efi::page_size, &base);
    if (!efi::failed(s)) s = granted_below(base, sz / efi::page_size, max);
    if (!efi::failed(s)) *address = base;
    break;
  }
  efi_free_pool(map);
  return s;
}
