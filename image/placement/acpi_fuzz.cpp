// The firmware-table walks over memory the input describes: the SRAT scan from an RSDP, the
// RSDP lookup through EFI configuration tables and the boot data chain. Physical memory is the
// input at 0x100000, plus the zero BIOS data area and ROM area of the BIOS search; a read
// anywhere else ends the run (memory this model does not have), so each run costs no more
// than its input. The walks must not crash and must keep their results in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/arch/physmem.h"
#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/placement/efi_tables.h"
#include "image/placement/kaslr.h"
#include "image/placement/rsdp.h"

extern "C" {
u32 paging_5level_active = 0;
}

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr u64 input_base = 0x100000;
std::vector<u8> memory;
std::vector<u8> low_memory(0x100000);  // BDA, EBDA, ROM area: zeros, no RSDP
struct unmapped {};


}  // namespace

extern "C" u8* arch_phys_ptr(u64 phys, usize len) {
  if (phys >= input_base && len <= memory.size() && phys - input_base <= memory.size() - len)
    return memory.data() + (phys - input_base);
  if (phys < low_memory.size() && len <= low_memory.size() - phys) return low_memory.data() + phys;
  throw unmapped{};
}

// The walks draw no random values; the chooser that does is not run here.
extern "C" u64 boot_random_u64() { return 0; }
extern "C" void arch_halt() { throw 0; }
extern "C" void arch_pause() {}
extern "C" u8 arch_inb(u16) { return 0xFF; }
extern "C" void arch_outb(u8, u16) {}
extern "C" void arch_outw(u16, u16) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  memory.assign(data + 8, data + size);
  port_hook_table = {};
  early_serial_port = 0;
  screen_cols = screen_rows = 0;

  // The first eight bytes choose the firmware kind and where the walks start.
  boot_param_block block{};
  param_block_ptr = &block;
  const u16 rsdp_off = u16(data[0] | data[1] << 8);
  const u16 chain_off = u16(data[2] | data[3] << 8);
  const u16 st_off = u16(data[4] | data[5] << 8);
  block.rsdp_location = input_base + rsdp_off;
  if (data[6] & 1) block.header.boot_data_head = input_base + chain_off;
  block.efi_system_info.fw_signature = (data[6] & 6) == 2 ? efi_signature_64 : (data[6] & 6) == 4 ? efi_signature_32 : 0;
  block.efi_system_info.system_table_lo = u32(input_base + st_off);

  placement = {};
  try {
    const int n = srat_immovable_spans();
    check(n >= 0 && n < immovable_span_capacity);
    for (int i = 0; i < n; ++i) check(placement.immovable_spans[i].length != 0);
  } catch (const unmapped&) {
  }

  try {
    u64 table = 0;
    u32 count = 0;
    if (firmware_config_tables(&block, &table, &count) == 0)
      vendor_table_by_guid(&block, table, count, acpi_20_table_guid);
  } catch (const unmapped&) {
  }

  block.rsdp_location = 0;
  try {
    locate_rsdp();
  } catch (const unmapped&) {
  } catch (int) {
    // fatal_error for EFI tables that cannot be reached: the documented stop.
  }
  param_block_ptr = nullptr;
  return 0;
}
