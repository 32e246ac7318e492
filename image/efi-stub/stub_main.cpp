/*
 * Drives the boot from the stub's entry to the kernel's. efi_stub_entry checks the system table,
 * parses the options, picks a virtual and a physical address from one 64-bit seed, unpacks the
 * kernel there, fills the parameter block, leaves boot services and jumps. Steps that allocate,
 * print or install tables have to come before exit_boot; until then a fatal error goes back to the
 * firmware through Exit, afterwards the processor can only be halted. The stub_ globals hold what
 * was found on the way for other parts of the stub, with 0 or null meaning absent.
 */
#include "image/efi-stub/stub_main.h"

#include "image/arch/cpu.h"
#include "image/decompressor/unpack.h"
#include "image/efi-stub/alloc.h"
#include "image/efi-stub/device_records.h"
#include "image/efi-stub/exec_ranges.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/gop.h"
#include "image/efi-stub/initrd.h"
#include "image/efi-stub/secure_boot.h"
#include "image/efi-stub/tpm.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/memmap.h"
#include "image/efi-stub/options.h"
#include "image/efi-stub/paging_switch.h"
#include "image/efi-stub/rng.h"
#include "image/guest/sev.h"
#include "image/placement/boot_random.h"
#include "image/runtime/char_class.h"
#include "image/runtime/string.h"

extern "C" {
u64 stub_dxe_services;
u64 stub_memory_attribute;
const char* stub_memory_option;
}

namespace {

constexpr u64 mib2 = 0x200000;
constexpr u64 kernel_min_phys = 0x1000000;
constexpr u64 kernel_virt_floor = kernel_link_phys;  // virt at the link address: no relocation
constexpr u64 kernel_area_top = kernel_mem_size_limit;

// Each text in a slot of its own, so the table holds no pointers to relocate.
constexpr char memory_options[4][14] = {"mem=", "memmap=", "efi_fake_mem=", "hugepages="};

// 19 characters and the terminator, so a longer name with the same beginning does not match.
constexpr u16 ami_vendor[20] = {'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M',
                                'e', 'g', 'a', 't', 'r', 'e', 'n', 'd', 's', 0};

// Compares unit by unit and stops at the first difference: the firmware's string may be
// shorter than the 40 bytes compared, and nothing past its terminator may be read.
bool vendor_is_ami(const u16* vendor) {
  if (!vendor) return false;
  for (int i = 0; i < 20; ++i) {
    u16 c;
    __builtin_memcpy(&c, vendor + i, 2);
    if (c != ami_vendor[i]) return false;
  }
  return true;
}

// The step's own message is printed by the caller, since a format carries its level.
[[noreturn]] void fail(efi_handle image, efi_status s) {
  stub_log_printf("\0013ERROR: efi_stub_entry() failed!\n");
  firmware_exit(image, s);
}

// Boot services are gone: nothing can be printed and the firmware cannot be re-entered.
[[noreturn]] void halt_forever() {
  for (;;) arch_halt();
}

u64 cmdline_of(const boot_param_block* block) {
  return u64{block->cmdline_addr_hi} << 32 | block->header.cmdline_addr_lo;
}

}  // namespace

const char* find_memory_option(const char* cmdline) {
  if (!cmdline) return nullptr;
  for (const auto& text : memory_options) {
    const char* p = strstr(cmdline, text);
    // Only the first occurrence of each text is judged, and p == cmdline is tested first so that
    // p[-1] never reads before the string. The table's order decides between options: "hugepages=1
    // memmap=2" yields "memmap=".
    if (p && (p == cmdline || is_cc_space(p[-1]))) return text;
  }
  return nullptr;
}

u64 kernel_virtual_address(u64 seed, u64 mem_size) {
  // The packer refuses such a kernel; should one come anyway, the link address still holds it
  // where a wrapped span would put it outside the kernel area.
  if (mem_size > kernel_area_top) return kernel_virt_floor;
  const u64 span = kernel_area_top - mem_size;
  // The seed's high half acts as a fraction of 2^32: 0 gives the link address, 0x80000000 the
  // middle of the span. Rounding down to 2 MiB keeps the end of the kernel within bounds.
  return (((span * (seed >> 32)) >> 32) + kernel_virt_floor) & ~(mib2 - 1);
}

u64 kernel_footprint(u64 mem_size, u64 unpacked) {
  const u64 larger = mem_size > unpacked ? mem_size : unpacked;
  return (larger + mib2 - 1) & ~(mib2 - 1);
}

extern "C" void decompress_error_report(const char* message) {
  stub_log_printf("\0014WARNING: Decompression failed: %s\n", message);
}

extern "C" [[noreturn]] void efi_stub_entry(efi_handle image, u64 system_table,
                                           boot_param_block* block) {
  param_block_ptr = block;
  stub_system_table = system_table;
  // Nothing is printed, since the console is reached through this same table.
  if (fw_read_u64(system_table, efi_system_table::signature) != efi::system_table_signature)
    firmware_exit(image, efi::invalid_parameter);

  if (const u64 f = snp_unhandled_features(query_sev_status())) {
    stub_log_printf("\0013ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", f);
    firmware_exit(image, efi::unsupported);
  }

  u64 guid[2];
  __builtin_memcpy(guid, &efi_guids::dxe_services, sizeof guid);
  stub_dxe_services = stub_config_table(guid[0], guid[1]);
  if (stub_dxe_services &&
      fw_read_u64(stub_dxe_services, {0, 0}) != efi::dxe_services_signature) {
    stub_log_printf("\0014WARNING: Ignoring DXE services table: invalid signature\n");
    stub_dxe_services = 0;
  }

  efi_locate_protocol(&efi_guids::memory_attribute, &stub_memory_attribute);

  efi_status s = efi_setup_5level_paging();
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: efi_setup_5level_paging() failed!\n");
    fail(image, s);
  }

  const char* cmdline = reinterpret_cast<const char*>(cmdline_of(block));
  stub_memory_option = find_memory_option(cmdline);

  // Has to precede the reading of stub_opt_nokaslr below.
  s = parse_stub_options(cmdline);
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: Failed to parse options\n");
    fail(image, s);
  }

  const u64 footprint = kernel_footprint(kernel_mem_size, unpacked_length);
  u64 seed = 0;
  u64 virt = kernel_virt_floor;
  if (!stub_opt_nokaslr) {
    // The status is ignored: without a generator seed stays 0 and the XOR leaves just
    // boot_random_u64's value.
    rng_fill_bytes(sizeof seed, &seed);
    seed ^= boot_random_u64();
    virt = kernel_virtual_address(seed, kernel_mem_size);
    const u32 revision = fw_read_u32(system_table, efi_system_table::revision);
    const auto* vendor = reinterpret_cast<const u16*>(
        fw_read_ptr(system_table, efi_system_table::firmware_vendor));
    if (revision <= 0x20000 && vendor_is_ami(vendor)) {
      stub_log_printf(
          "\0017DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      // Only the low half, which picks the physical slot, is cleared; 0 means the lowest one. virt
      // is already chosen from the high half and stays random.
      seed &= ~u64{0xFFFFFFFF};
    } else if (stub_memory_option) {
      stub_log_printf("\0016%s detected on the kernel command line - disabling physical KASLR\n",
                      stub_memory_option);
      seed &= ~u64{0xFFFFFFFF};
    }
    // Set even if the physical choice was switched off, as virt is still random.
    block->header.load_mode_flags |= hdr::load_randomized;
  }

  const u64 highest = native_firmware_flag ? ~0ull : 0xFFFFFFFFull;
  u64 base = 0;
  s = random_physical_alloc(footprint, mib2, &base, static_cast<u32>(seed), efi::loader_code,
                            kernel_min_phys, highest);
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: Failed to decompress kernel\n");
    fail(image, s);
  }

  // entry is an offset from base, with -1 for failure; it is added to base at the final jump.
  const s64 entry = unpack_kernel_image(base, virt, decompress_error_report);
  if (entry == -1) {
    free_page_range(footprint, base);
    stub_log_printf("\0013ERROR: Failed to decompress kernel\n");
    fail(image, efi::load_error);
  }

  // Follows unpacking, because it also asks for read-only pages and the image must be written by
  // then.
  s = make_range_executable(base, kernel_protect_size);
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: Failed to decompress kernel\n");
    fail(image, s);
  }

  initrd_location_table* initrd = nullptr;
  s = fetch_initrd(stub_loaded_image, block->header.initrd_limit, ~0ull, &initrd);
  if (efi::failed(s)) fail(image, s);
  // With no initrd, or an empty one, the loader's values in the block stay.
  if (initrd && initrd->initrd_length) {
    block->header.initrd_addr_lo = static_cast<u32>(initrd->initrd_start);
    block->initrd_addr_hi = static_cast<u32>(initrd->initrd_start >> 32);
    block->header.initrd_size_lo = static_cast<u32>(initrd->initrd_length);
    block->initrd_size_hi = static_cast<u32>(initrd->initrd_length >> 32);
  }

  if (block->secure_boot_state == secure_boot::unset)
    block->secure_boot_state = detect_secure_boot_state();
  request_memory_overwrite();
  install_random_seed_table();
  install_tpm_log_table();

  memset(&block->display, 0, sizeof block->display);
  u64 handles_size = 0;
  // A size of 0 asks for the size needed; buffer_too_small is thus the good answer and means that
  // there are handles. not_found leads on to the fallback below.
  s = efi_locate_handle(efi::by_protocol, &efi_guids::graphics_output, &handles_size, nullptr);
  if (s == efi::buffer_too_small)
    s = gop_display_setup(&block->display, &efi_guids::graphics_output, handles_size);
  if (s != efi::success) uga_display_fallback(block);

  record_pci_option_roms(block);
  record_device_properties(block);

  e820_overflow overflow;
  bool exit_attempted = false;
  s = exit_boot(image, block, &overflow, &exit_attempted);
  if (efi::failed(s)) {
    // After any ExitBootServices call only GetMemoryMap may be used: no console, no Exit.
    if (exit_attempted) halt_forever();
    stub_log_printf("\0013ERROR: exit_boot() failed!\n");
    fail(image, s);
  }
  // exit_boot has succeeded by here, so a map that does not fit can no longer be reported.
  if (!convert_to_e820(block, overflow)) halt_forever();

  sev_guest_setup(block);
  apply_paging_level_switch();
  efi_enter_kernel(base + static_cast<u64>(entry), block);
}

extern "C" u64 stub_config_table(u64 guid_lo, u64 guid_hi) {
  efi_guid guid;
  u64 table;
  // The walk ends when fw_config_entry reports no entry at i; the first match wins. Both GUIDs are
  // split into halves by the same kind of copy, so byte order does not matter.
  for (u64 i = 0; fw_config_entry(i, &guid, &table); ++i) {
    u64 g[2];
    __builtin_memcpy(g, &guid, sizeof g);
    if (g[0] == guid_lo && g[1] == guid_hi) return table;
  }
  return 0;
}
