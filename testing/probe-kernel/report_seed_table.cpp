/*
 * Looks up one GUID in the UEFI configuration table and prints the length and bytes of the seed
 * table it points to, plus whether a nonzero byte occurs. Without a known firmware signature or a
 * readable system table it prints nothing; with those but no seed table it prints "none".
 */
#include "testing/probe-kernel/report_seed_table.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/report_out.h"

namespace probe {
namespace {

// The configuration-table GUID of the seed table, as its 16 bytes lie in memory.
constexpr u8 seed_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                              0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
// Longest table whose bytes are printed; a longer one still gets its length line.
constexpr u32 seed_max = 32 + 512;

template <typename T>
T read(u64 address) {
  const u8* p = reinterpret_cast<const u8*>(address);
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Rejects null as well, which a mapping check alone might accept.
bool readable(u64 address, u64 length) { return address && identity_mapped(address, length); }

// The table's address from the firmware's configuration table, in the firmware's own width.
u64 find_seed_table(u64 systab, bool wide) {
  // The caller has already checked 0x78 bytes of the system table, which covers the fields of both
  // widths.
  const u64 count = wide ? read<u64>(systab + 0x68) : read<u32>(systab + 0x40);
  const u64 entries = wide ? read<u64>(systab + 0x70) : read<u32>(systab + 0x44);
  const u64 stride = wide ? 24 : 20;
  // Bounding count first keeps count * stride from overflowing.
  if (count > 1024 || !readable(entries, count * stride)) return 0;
  for (u64 i = 0; i < count; ++i) {
    const u64 e = entries + i * stride;
    bool same = true;
    for (usize k = 0; k < 16; ++k) same &= read<u8>(e + k) == seed_guid[k];
    // The pointer follows the 16-byte GUID; the first match wins.
    if (same) return wide ? read<u64>(e + 16) : read<u32>(e + 16);
  }
  return 0;
}

}  // namespace

void report_seed_table(const u8* b) {
  const efi_system_info& info = reinterpret_cast<const boot_param_block*>(b)->efi_system_info;
  const u32 sig = info.fw_signature;
  if (sig != efi_signature_64 && sig != efi_signature_32) return;
  const u64 systab = u64{info.system_table_hi} << 32 | info.system_table_lo;
  if (!readable(systab, 0x78)) return;
  const u64 table = find_seed_table(systab, sig == efi_signature_64);
  if (!table || !readable(table, 4)) {
    emit(field("efi_seed_table").text("none"));
    return;
  }
  const u32 len = read<u32>(table);
  emit(field("efi_seed_table").text("found"));
  emit(field("efi_seed_len").dec(len));
  // The length excludes its own 4-byte field, so the bytes start at table + 4.
  if (len > seed_max || !readable(table + 4, len)) return;
  bool nonzero = false;
  report_line& bytes = field("efi_seed_bytes");
  for (u32 i = 0; i < len; ++i) {
    const u8 v = read<u8>(table + 4 + i);
    nonzero |= v != 0;
    char hex[3] = {"0123456789abcdef"[v >> 4], "0123456789abcdef"[v & 15], 0};
    bytes.text(hex);
  }
  emit(bytes);
  emit(field("efi_seed_nonzero").text(nonzero ? "yes" : "no"));
}

}  // namespace probe
