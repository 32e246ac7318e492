/*
 * Hashes the initrd named by the boot block, then looks for the initrd table in the UEFI
 * configuration table and compares its start and length with the block's. The digest does not
 * depend on UEFI: it is emitted before the firmware signature is tested. Each address taken from
 * the block or the firmware goes through readable() before it is dereferenced.
 */
#include "testing/probe-kernel/report_initrd.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/report_out.h"
#include "testing/probe-kernel/sha256.h"

namespace probe {
namespace {

constexpr u64 systab_signature = 0x5453595320494249ull;

// 5568e427-68fc-4f3d-ac74-ca555231cc68 in the firmware's byte order.
constexpr u8 initrd_table_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                      0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

bool readable(u64 addr, u64 len) { return identity_mapped(addr, len); }

// Writes each digest byte high nibble first, so 0x3f becomes "3f"; 32 bytes fill 64 characters and
// the last slot holds the terminator. The caller must have checked the range.
void emit_digest(u64 addr, u64 size) {
  const sha256_digest d = sha256(reinterpret_cast<const u8*>(addr), size);
  static const char digits[] = "0123456789abcdef";
  char text[65];
  for (int i = 0; i < 32; ++i) {
    text[2 * i] = digits[d.bytes[i] >> 4];
    text[2 * i + 1] = digits[d.bytes[i] & 15];
  }
  text[64] = 0;
  emit(field("initrd_sha256").text(text));
}

struct found_table {
  bool searched;  // the system table could be read
  u64 address;    // 0 when no entry has the GUID
};

// The configuration table under the initrd GUID, in the layout of the firmware's width.
found_table find_initrd_table(u64 systab, bool wide) {
  // 0x78 bytes reach the end of the 64-bit entries pointer at 0x70, which also covers the shorter
  // 32-bit offsets. The range test must precede the signature read.
  if (!readable(systab, 0x78) || read<u64>(reinterpret_cast<const u8*>(systab)) != systab_signature)
    return {false, 0};
  const u8* st = reinterpret_cast<const u8*>(systab);
  const u64 count = wide ? read<u64>(st + 0x68) : read<u32>(st + 0x40);
  const u64 entries = wide ? read<u64>(st + 0x70) : read<u32>(st + 0x44);
  const u64 stride = wide ? 24 : 20;
  // The cap bounds the scan and keeps count * stride from wrapping: at most 4096 * 24 = 98304
  // bytes.
  if (count > 4096 || !readable(entries, count * stride)) return {false, 0};
  for (u64 i = 0; i < count; ++i) {
    const u8* e = reinterpret_cast<const u8*>(entries + i * stride);
    bool same = true;
    for (int k = 0; k < 16 && same; ++k) same = e[k] == initrd_table_guid[k];
    if (same) return {true, wide ? read<u64>(e + 16) : read<u32>(e + 16)};
  }
  return {true, 0};
}

}  // namespace

void report_initrd_digest(const u8* b) {
  const auto& block = *reinterpret_cast<const boot_param_block*>(b);
  // The shift binds tighter than the OR, so low 0x10000000 with high 1 gives 0x110000000.
  const u64 addr = block.header.initrd_addr_lo | u64{block.initrd_addr_hi} << 32;
  const u64 size = block.header.initrd_size_lo | u64{block.initrd_size_hi} << 32;
  if (addr && size && readable(addr, size)) emit_digest(addr, size);

  const efi_system_info& info = block.efi_system_info;
  const u32 sig = info.fw_signature;
  if (sig != efi_signature_64 && sig != efi_signature_32) return;
  const u64 systab = u64{info.system_table_hi} << 32 | info.system_table_lo;
  const found_table t = find_initrd_table(systab, sig == efi_signature_64);
  if (!t.searched) {
    emit(field("initrd_table").text("unreadable"));
    return;
  }
  // A matching entry whose pointer is null ends up here too, the same as no entry at all.
  if (!t.address) {
    emit(field("initrd_table").text("none"));
    return;
  }
  // The table is two 64-bit values, start then length, hence 16 bytes.
  if (!readable(t.address, 16)) {
    emit(field("initrd_table").text("unreadable"));
    return;
  }
  const u8* table = reinterpret_cast<const u8*>(t.address);
  const u64 start = read<u64>(table), length = read<u64>(table + 8);
  emit(field("initrd_table").hex(start).text(",").hex(length));
  // An empty table leaves the block's fields as the loader left them: nothing to compare.
  emit(field("initrd_table_matches")
           .text(!length ? "empty" : start == addr && length == size ? "yes" : "no"));
}

}  // namespace probe
