#include "image/placement/efi_tables.h"

#include "image/arch/physmem.h"
#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/runtime/boot_data.h"

namespace {

constexpr int einval = -22;

// EFI_SYSTEM_TABLE: NumberOfTableEntries and ConfigurationTable for each firmware width.
constexpr u64 st64_entry_count = 0x68;
constexpr u64 st64_config_table = 0x70;
constexpr u64 st32_entry_count = 0x40;
constexpr u64 st32_config_table = 0x44;
// A 16-byte GUID followed by a pointer of the firmware's width: 16 + 8 here, 16 + 4 below.
constexpr u64 entry64_bytes = 24;
constexpr u64 entry32_bytes = 20;

// The configuration table a loader named in a bd_efi_tables record; 0 when there is none.
// Only the first such record counts, and one too short to hold the address names nothing.
u64 loader_config_table(const boot_param_block* block) {
  u64 table = 0;
  auto walk = boot_data_for_each(block, [&](u64 addr, const boot_data_record& rec) {
    if (rec.record_type != bd_efi_tables) return false;
    if (const u8* p = boot_data_payload(addr, rec, bd_efi_tables_config_offset + 8)) {
      for (int i = 7; i >= 0; --i) table = table << 8 | p[bd_efi_tables_config_offset + i];
    }
    return true;
  });
  // A walk that gave up never met a matching record, so table is still 0 and the caller falls back
  // to the system table.
  if (walk == boot_data_walk::too_long) print_warning(boot_data_too_long_message);
  return table;
}

}  // namespace

int firmware_kind(const boot_param_block* block) {
  if (block->efi_system_info.fw_signature == efi_signature_64) return firmware_efi64;
  if (block->efi_system_info.fw_signature == efi_signature_32) return firmware_efi32;
  return firmware_none;
}

u64 firmware_system_table(const boot_param_block* block) {
  return u64(block->efi_system_info.system_table_hi) << 32 | block->efi_system_info.system_table_lo;
}

int firmware_config_tables(const boot_param_block* block, u64* table, u32* count) {
  if (!table || !count) return einval;
  u64 st = firmware_system_table(block);
  // Must precede the reads below, which would otherwise fetch from the bare field offsets in low
  // memory.
  if (!st) return einval;
  switch (firmware_kind(block)) {
    case firmware_efi64: {
      u64 from_loader = loader_config_table(block);
      *table = from_loader ? from_loader : phys_read_le(st + st64_config_table, 8);
      *count = u32(phys_read_le(st + st64_entry_count, 4));
      return 0;
    }
    case firmware_efi32:
      *table = phys_read_le(st + st32_config_table, 4);
      *count = u32(phys_read_le(st + st32_entry_count, 4));
      return 0;
    default:
      return einval;
  }
}

u64 vendor_table_by_guid(const boot_param_block* block, u64 table, u32 count, config_table_guid guid) {
  int kind = firmware_kind(block);
  if (kind == firmware_none) return 0;
  const u64 entry_bytes = kind == firmware_efi64 ? entry64_bytes : entry32_bytes;
  for (u32 i = 0; i < count; ++i) {
    // With 64-bit entries and a table at 0x101000, entry 2 starts at 0x101030 and its pointer at
    // 0x101040.
    const u64 entry = table + u64(i) * entry_bytes;
    const u8* g = arch_phys_ptr(entry, 16);
    bool same = true;
    for (int b = 0; b < 16 && same; ++b) same = g[b] == guid.bytes[b];
    if (same) return phys_read_le(entry + 16, kind == firmware_efi64 ? 8 : 4);
  }
  return 0;
}
