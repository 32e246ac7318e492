/*
 * Finds the physical address of the ACPI RSDP by trying its sources in turn and returning the
 * first hit. from_efi and scan both report a miss as 0, which lets locate_rsdp go on to the next
 * source. Only the BIOS search applies rsdp_valid; an address from the block or the EFI table is
 * returned as it stands.
 */
#include "image/placement/rsdp.h"

#include "image/arch/physmem.h"
#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/placement/efi_tables.h"

// The RSDP comes from the loader, else from the EFI configuration table, else from the BIOS
// search of the ACPI rules: the first KiB of the EBDA, then 0xE0000-0xFFFFF, on 16-byte
// boundaries.

namespace {

constexpr u64 bda_ebda_segment = 0x40E;
constexpr u64 bios_area_start = 0xE0000;
constexpr u64 bios_area_end = 0x100000;
constexpr u64 ebda_scan_bytes = 1024;
constexpr u64 rsdp_bytes = 36;

u8 byte_sum(const u8* p, int n) {
  u8 sum = 0;
  // The sum wraps modulo 256, and a checksummed range is valid when it comes to 0.
  for (int i = 0; i < n; ++i) sum = u8(sum + p[i]);
  return sum;
}

u64 scan(u64 start, u64 end) {
  // The end bounds where a candidate starts, not its bytes: the one at 0xFFFF0 is read up to
  // 0x100014.
  for (u64 p = start; p < end; p += 16)
    if (rsdp_valid(arch_phys_ptr(p, rsdp_bytes))) return p;
  return 0;
}

u64 from_efi(const boot_param_block* block) {
  if (!firmware_system_table(block))
    fatal_error("EFI support advertised, but unable to locate system table.");
  u64 table;
  u32 count;
  if (firmware_config_tables(block, &table, &count) || !table)
    fatal_error("EFI config table not found.");
  if (u64 rsdp = vendor_table_by_guid(block, table, count, acpi_20_table_guid)) return rsdp;
  return vendor_table_by_guid(block, table, count, acpi_10_table_guid);
}

}  // namespace

bool rsdp_valid(const u8* p) {
  static const char signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  for (int i = 0; i < 8; ++i)
    if (p[i] != u8(signature[i])) return false;
  if (byte_sum(p, 20) != 0) return false;
  return p[15] <= 1 || byte_sum(p, 36) == 0;
}

extern "C" u64 locate_rsdp() {
  const boot_param_block* block = param_block_ptr;
  if (block->rsdp_location) return block->rsdp_location;
  if (firmware_kind(block) != firmware_none)
    if (u64 rsdp = from_efi(block)) return rsdp;
  u16 segment = u16(phys_read8(bda_ebda_segment) | phys_read8(bda_ebda_segment + 1) << 8);
  // Segment 0x9FC0 gives a search from 0x9FC00 up to 0xA0000; 0x40 or less goes straight to the
  // BIOS area.
  if (segment > 0x40) {
    u64 ebda = u64(segment) << 4;
    if (u64 found = scan(ebda, ebda + ebda_scan_bytes)) return found;
  }
  return scan(bios_area_start, bios_area_end);
}
