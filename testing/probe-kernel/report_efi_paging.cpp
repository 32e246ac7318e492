/*
 * Finds the UEFI memory-map range that holds the top-level table named by CR3, reports that
 * range's type, then counts the table's present entries. Physical addresses are used directly as
 * pointers, so the map and the table are each read only after identity_mapped accepts their range.
 * A failed map check still lets the table count go ahead.
 */
#include "testing/probe-kernel/report_efi_paging.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/report_out.h"

namespace probe {
namespace {

// Keeps bits 12 to 51, dropping the flag bits below them: a cr3 of 0x101018 gives the table
// address 0x101000.
constexpr u64 address_bits = 0x000FFFFFFFFFF000ull;

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

bool readable(u64 addr, u64 len) { return identity_mapped(addr, len); }

}  // namespace

void report_efi_paging(const u8* b, u64 cr3) {
  const efi_system_info& info = reinterpret_cast<const boot_param_block*>(b)->efi_system_info;
  const u32 sig = info.fw_signature;
  if (sig != efi_signature_64 && sig != efi_signature_32) return;
  const u64 top = cr3 & address_bits;

  // The stub's own tables lie in its loader-data area; the firmware's in memory of its own.
  const u64 map = u64{info.memory_map_hi} << 32 | info.memory_map_lo;
  const u32 dsize = info.descriptor_size, size = info.memory_map_size;
  auto& type = field("handed_top_efi_type");
  // The size test comes first and also keeps zero out of the division below.
  if (dsize < 40 || !readable(map, size)) {
    type.text("unreadable");
  } else {
    bool found = false;
    for (u64 i = 0; i < size / dsize && !found; ++i) {
      const u8* d = reinterpret_cast<const u8*>(map + i * dsize);
      const u64 start = read<u64>(d + 8), bytes = read<u64>(d + 0x18) * 4096;
      // Subtracting avoids overflow in start + bytes. With start 0x100000 and 16 pages, 0x10F000
      // matches and 0x110000 does not.
      if (top >= start && top - start < bytes) {
        type.dec(read<u32>(d));
        found = true;
      }
    }
    if (!found) type.text("none");
  }
  emit(type);

  if (!readable(top, 4096)) {
    emit(field("handed_top_present_entries").text("unreadable"));
    return;
  }
  u64 present = 0;
  for (u64 i = 0; i < 512; ++i) present += read<u64>(reinterpret_cast<const u8*>(top) + 8 * i) & 1;
  emit(field("handed_top_present_entries").dec(present));
}

}  // namespace probe
