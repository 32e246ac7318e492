#include "image/efi-stub/paging_switch.h"

#include "image/arch/cpu.h"
#include "image/arch/physmem.h"
#include "image/arch/system_regs.h"
#include "image/early-mm/ident_map.h"
#include "image/early-mm/paging_levels.h"
#include "image/efi-stub/alloc.h"
#include "image/efi-stub/exec_ranges.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/options.h"
#include "image/guest/sev.h"
#include "image/runtime/string.h"

extern "C" {
u64 stub_trampoline;
}

namespace {

constexpr u64 page = 0x1000;
constexpr u64 below_4g = 0xFFFFFFFF;
constexpr u64 cr4_la57 = 1ull << 12;
constexpr u32 cpuid_ecx_la57 = 1u << 16;
constexpr u64 cr3_address_bits = 0x7FFFFFFFFFFFF000;
constexpr u64 new_top_flags = 0x67;  // present, writable, user, accessed, dirty
constexpr u8 nop = 0x90;

// The switch code's two selectors: 0x08 flat 32-bit code, 0x10 64-bit code. Their accessed
// bits are set, so the processor never writes to this read-only table.
constexpr u64 trampoline_gdt[3] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};

struct [[gnu::packed]] table_register {
  u16 limit;
  u64 base;
};
static_assert(sizeof(table_register) == 10);

bool cpu_has_la57() {
  if (arch_cpuid(0, 0).eax < 7) return false;
  return (arch_cpuid(7, 0).ecx & cpuid_ecx_la57) != 0;
}

// The switch code runs up to the patch-offset word that follows it.
u64 trampoline_code_bytes() {
  return static_cast<u64>(reinterpret_cast<const u8*>(&trampoline_patch_offset) -
                          paging_toggle_trampoline);
}

}  // namespace

extern "C" efi_status efi_setup_5level_paging() {
  // Mixed mode enters the kernel in the depth head_entry32 chose.
  if (!native_firmware_flag) return efi::success;
  if (!cpu_has_la57()) return efi::success;

  u64 area = 0;
  const efi_status s = alloc_pages_below(stub_trampoline_bytes, &area, below_4g);
  if (efi::failed(s)) return s;

  const u64 code = trampoline_code_bytes();
  u8* copy = arch_phys_ptr(area, page);
  memcpy(copy, paging_toggle_trampoline, code);
  memset(copy + code, nop, page - code);
  // The far jump back to 64-bit code is absolute: aim it at this copy.
  u32 target;
  memcpy(&target, copy + trampoline_patch_offset, 4);
  target += static_cast<u32>(area);
  memcpy(copy + trampoline_patch_offset, &target, 4);
  stub_trampoline = area;

  // Firmware may map loader data non-executable. Most map everything executable, so a
  // firmware that cannot change the attribute does not stop the boot here.
  make_range_executable(area, page);
  return efi::success;
}

extern "C" void apply_paging_level_switch() {
  const bool five_now = (arch_read_cr4() & cr4_la57) != 0;
  const bool want_five = stub_opt_no5lvl == 0;
  if (five_now == want_five) return;
  if (!stub_trampoline) return;

  const u64 temp_top = stub_trampoline + page;
  const u64 root = arch_read_cr3() & ~mem_encrypt_mask & cr3_address_bits;
  u64 new_top;
  if (!five_now) {
    // The 4-level top table becomes the only child of a new 5-level one.
    auto* t = reinterpret_cast<u64*>(arch_phys_ptr(temp_top, page));
    memset(t, 0, page);
    t[0] = root | new_top_flags;
    new_top = temp_top;
  } else {
    u64 first;
    memcpy(&first, arch_phys_ptr(root, 8), 8);
    // The encryption bit is no address bit: left in, it would put a low table above 4 GiB
    // and send the copy below to an address that does not exist.
    new_top = first & phys_addr_mask & ~mem_encrypt_mask & ~(page - 1);
    // The 32-bit switch code loads only the low half of CR3.
    if (new_top > below_4g) {
      memcpy(arch_phys_ptr(temp_top, page), arch_phys_ptr(new_top, page), page);
      new_top = temp_top;
    }
  }

  // Paging is off inside the switch, and the firmware's interrupt table is gone with its
  // boot services; its handlers' selectors are not in the table loaded next either, so
  // interrupts stay masked on into the kernel.
  arch_disable_interrupts();
  const table_register gdtr = {sizeof trampoline_gdt - 1, reinterpret_cast<u64>(trampoline_gdt)};
  arch_load_gdt(&gdtr);
  arch_run_paging_toggle(stub_trampoline, new_top);
}
