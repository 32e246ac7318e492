#include "testing/probe-kernel/report_efi.h"

#include "testing/probe-kernel/report_line.h"
#include "testing/probe-kernel/serial.h"

namespace probe {
namespace {

constexpr usize efi_info = 0x1C0;
constexpr usize e820_count = 0x1E8;
constexpr usize e820_ranges = 0x2D0;
constexpr u64 mapped_limit = 1ull << 32;
constexpr u32 sig_el64 = 0x34364C45, sig_el32 = 0x32334C45;
constexpr u64 systab_signature = 0x5453595320494249ull;

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

constinit report_line efi_line;

void emit(report_line& l) {
  serial_write(l.data(), l.size());
  serial_write("\n", 1);
}
report_line& field(const char* key) {
  efi_line.clear();
  return efi_line.text(key).text("=");
}

// The E820 type of a UEFI memory type, as the UEFI standard's table for legacy tables has it.
u32 e820_type(u32 efi_type) {
  switch (efi_type) {
    case 1: case 2: case 3: case 4: case 7: return 1;
    case 8: return 5;
    case 9: return 3;
    case 10: return 4;
    case 14: return 7;
    case 0: case 5: case 6: case 11: case 12: case 13: return 2;
    default: return 0;
  }
}

// Walks the UEFI map, merging touching ranges of one type, and compares each result with
// the next E820 entry. Returns the index of the first mismatch, or -1.
long first_mismatch(const u8* b, u64 map, u32 size, u32 dsize) {
  const u64 n = dsize ? size / dsize : 0;
  const u64 count = b[e820_count];
  u64 k = 0, base = 0, len = 0;
  u32 type = 0;
  auto check = [&]() -> bool {
    if (!type) return true;
    if (k >= count) return false;
    const u8* e = b + e820_ranges + k * 20;
    const bool same = read<u64>(e) == base && read<u64>(e + 8) == len && read<u32>(e + 16) == type;
    ++k;
    return same;
  };
  for (u64 i = 0; i < n; ++i) {
    const u8* d = reinterpret_cast<const u8*>(map + i * dsize);
    const u32 t = e820_type(read<u32>(d));
    if (!t) continue;
    const u64 start = read<u64>(d + 8), bytes = read<u64>(d + 0x18) * 4096;
    if (t == type && base + len == start) {
      len += bytes;
      continue;
    }
    if (!check()) return static_cast<long>(k - 1);
    base = start;
    len = bytes;
    type = t;
  }
  if (!check()) return static_cast<long>(k - 1);
  return k == count ? -1 : static_cast<long>(k);
}

}  // namespace

void report_efi(const u8* b) {
  const u8* info = b + efi_info;
  const u32 sig = read<u32>(info);
  if (sig != sig_el64 && sig != sig_el32) return;
  const u64 systab = u64{read<u32>(info + 0x18)} << 32 | read<u32>(info + 0x04);
  const u64 map = u64{read<u32>(info + 0x1C)} << 32 | read<u32>(info + 0x10);
  const u32 dsize = read<u32>(info + 0x08), size = read<u32>(info + 0x14);
  emit(field("efi_signature").text(sig == sig_el64 ? "EL64" : "EL32"));
  emit(field("efi_system_table").hex(systab));
  if (systab < mapped_limit - 8)
    emit(field("efi_system_table_valid")
             .text(read<u64>(reinterpret_cast<const u8*>(systab)) == systab_signature ? "yes" : "no"));
  emit(field("efi_memmap").hex(map));
  emit(field("efi_memmap_size").dec(size));
  emit(field("efi_descriptor_size").dec(dsize));
  emit(field("efi_descriptor_version").dec(read<u32>(info + 0x0C)));
  if (map < mapped_limit && size <= mapped_limit - map && dsize >= 40) {
    const long bad = first_mismatch(b, map, size, dsize);
    emit(field("efi_e820_consistent").text(bad < 0 ? "yes" : "no"));
    if (bad >= 0) emit(field("efi_e820_first_mismatch").dec(static_cast<u64>(bad)));
  }
}

}  // namespace probe
