#include "image/early-mm/paging_levels.h"

#include "image/arch/cpu.h"
#include "image/arch/physmem.h"
#include "image/arch/system_regs.h"
#include "image/early-mm/ident_map.h"
#include "image/format/param_block.h"
#include "image/guest/sev.h"
#include "image/runtime/cmdline.h"
#include "image/runtime/e820.h"
#include "image/runtime/string.h"

namespace {

constexpr u64 cr4_la57 = 1ull << 12;
constexpr u32 cpuid_ecx_la57 = 1u << 16;
// Drops bit 63 and the low 12 bits of CR3, which are not part of the table's address.
constexpr u64 cr3_address_bits = 0x7FFFFFFFFFFFF000;
constexpr u64 temp_top_flags = 0x67;  // present, writable, user, accessed, dirty
constexpr u64 page_size = 0x1000;

constexpr u64 low_limit_default = 0x9F000;
constexpr u64 bios_lowest_plausible = 0x20000;
constexpr u64 bda_ebda_segment = 0x40E;
constexpr u64 bda_base_memory_kib = 0x413;

// With 4 levels the extra level is folded into a table of one entry.
void set_depth(bool five) {
  paging_5level_active = five ? 1 : 0;
  top_level_shift = five ? 48 : 39;
  pml4_table_entries = five ? 512 : 1;
}

bool wants_5level() {
  if (cmdline_has_word("no5lvl") != 0) return false;
  // CPUID leaf 0 gives the highest supported leaf; leaf 7 may be read only if it is at least 7.
  if (arch_cpuid(0, 0).eax <= 6) return false;
  return (arch_cpuid(7, 0).ecx & cpuid_ecx_la57) != 0;
}

u16 read_bda16(u64 phys) {
  const u8* p = arch_phys_ptr(phys, 2);
  return u16(p[0] | p[1] << 8);
}

u64 low_memory_limit(const boot_param_block* block) {
  const u32 sig = block->efi_system_info.fw_signature;
  if (sig == efi_signature_32 || sig == efi_signature_64) return low_limit_default;
  u64 bios = u64(read_bda16(bda_base_memory_kib)) * 1024;
  const u64 ebda = u64(read_bda16(bda_ebda_segment)) * 16;
  if (bios < bios_lowest_plausible || bios > low_limit_default) bios = low_limit_default;
  return (ebda > bios_lowest_plausible && ebda < bios ? ebda : bios) & ~(page_size - 1);
}

}  // namespace

extern "C" {

u64 trampoline_area;
alignas(16) u8 trampoline_backup[trampoline_area_bytes];

}  // extern "C"

u64 choose_trampoline_area(const boot_param_block* block) {
  const u64 limit = low_memory_limit(block);
  for (u32 i = e820_entry_count(block); i-- > 0;) {
    const address_range_descriptor& e = block->e820_ranges[i];
    if (e.base_addr >= limit || e.type != AddressRangeMemory) continue;
    // Compares the length with the remaining room, so a huge length cannot overflow the sum.
    const u64 end = e.length > limit - e.base_addr ? limit : e.base_addr + e.length;
    u64 top = end & ~(page_size - 1);
    u64 area = top - trampoline_area_bytes;
    if (area < e.base_addr) continue;
    // A top below 8 KiB wraps the subtraction: 0x1000 gives 0xFFFFFFFFFFFFF000, which passes the
    // check above and is caught here.
    if (area > limit) return limit - trampoline_area_bytes;
    // A reserved entry inside this one pushes the area down below it, still within the entry
    // (whose base lies below the limit, so base + 8 KiB cannot wrap).
    u64 o_base, o_end;
    bool fits = true;
    while (fits && e820_reserved_overlap(block, area, top, &o_base, &o_end)) {
      // With top 0x9F000 and a reserved range from 0x9E800, top drops to 0x9E000 and the area to
      // 0x9C000.
      top = o_base & ~(page_size - 1);
      fits = top >= e.base_addr + trampoline_area_bytes;
      area = top - trampoline_area_bytes;
    }
    if (fits) return area;
  }
  return limit - trampoline_area_bytes;
}

extern "C" void select_paging_levels(boot_param_block* block, u64 final_top_page) {
  param_block_ptr = block;
  const bool five = wants_5level();
  set_depth(five);
  if (five == ((arch_read_cr4() & cr4_la57) != 0)) return;

  trampoline_area = choose_trampoline_area(block);
  u8* area = arch_phys_ptr(trampoline_area, trampoline_area_bytes);
  memcpy(trampoline_backup, area, trampoline_area_bytes);
  memset(area, 0, trampoline_area_bytes);

  u8* code = area + page_size;
  memcpy(code, paging_toggle_trampoline, trampoline_copy_bytes);
  u32 target;
  // The field holds an offset within the code; adding the address of the copy makes it absolute.
  memcpy(&target, code + trampoline_patch_offset, 4);
  target += u32(trampoline_area + page_size);
  memcpy(code + trampoline_patch_offset, &target, 4);

  auto* temp_top = reinterpret_cast<u64*>(area);
  const u64 current = arch_read_cr3() & ~mem_encrypt_mask & cr3_address_bits;
  if (five) {
    // The 4-level top table becomes the only 512 GiB-level table under a new top.
    temp_top[0] = current | temp_top_flags;
  } else {
    // The encryption bit is not part of the table's address.
    const u64 pml4 = reinterpret_cast<const u64*>(current)[0] & phys_addr_mask & ~mem_encrypt_mask &
                     ~(page_size - 1);
    // Entry 0 of the 5-level top names the table that becomes the new 4-level top.
    memcpy(temp_top, reinterpret_cast<const void*>(pml4), page_size);
  }

  arch_run_paging_toggle(trampoline_area + page_size, trampoline_area);

  // The table must be copied out and loaded before the restore overwrites it.
  memcpy(reinterpret_cast<void*>(final_top_page), area, page_size);
  arch_write_cr3(final_top_page);
  memcpy(area, trampoline_backup, trampoline_area_bytes);
}
