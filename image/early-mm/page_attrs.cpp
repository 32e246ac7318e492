/*
 * Changes the bits of one 4 KiB page in the boot maps. change_page_bits finds the 2 MiB-level
 * entry, splits a large page into a table of 512 small ones if needed, edits the single entry and
 * reloads CR3; the wrappers only choose the bits. A split that gets no table page returns before
 * it writes an entry.
 */
#include "image/early-mm/page_attrs.h"

#include "image/arch/cache.h"
#include "image/arch/system_regs.h"
#include "image/early-mm/boot_ident_maps.h"
#include "image/early-mm/paging_levels.h"
#include "image/guest/page_state.h"
#include "image/guest/sev.h"

namespace {

constexpr u64 page_mask = 0xFFF;
constexpr u64 cache_line = 64;

// The 2 MiB-level entry of address in the boot maps. The boot maps hold no 1 GiB pages, so
// every level above names a table.
u64* pd_entry_of(u64 address) {
  u64* t = reinterpret_cast<u64*>(boot_top_table);
  if (paging_5level_active) t = entry_table(t[(address >> 48) & 511]);
  t = entry_table(t[(address >> 39) & 511]);
  t = entry_table(t[(address >> 30) & 511]);
  return &t[(address >> 21) & 511];
}

}  // namespace

extern "C" {

int change_page_bits(u64 address, u64 set_bits, u64 clear_bits) {
  // Touching the page first lets the fault handler map its 2 MiB page if it is absent.
  (void)*reinterpret_cast<volatile u8*>(address);

  u64* pd_entry = pd_entry_of(address);
  u64* pte;
  if (*pd_entry & pte_large) {
    auto* table = static_cast<u64*>(boot_map_config.get_table_page(boot_map_config.page_source));
    if (!table) return err_no_memory;
    const u64 base = *pd_entry & phys_addr_mask & ~0x1FFFFFull;
    const u64 flags = boot_map_config.leaf_flags & ~pte_large;
    // The table covers the same 2 MiB: for a base of 0x200000, entry 16 maps 0x210000. It is
    // filled before the entry above names it, as this code may itself run through that mapping.
    for (u64 i = 0; i < 512; ++i) table[i] = (base + i * 4096) | flags;
    *pd_entry = reinterpret_cast<u64>(table) | boot_map_config.table_flags;
    arch_write_cr3(boot_top_table);
    pte = &table[(address >> 12) & 511];
  } else {
    pte = entry_table(*pd_entry) + ((address >> 12) & 511);
  }

  const u64 page = address & ~page_mask;
  // The lines are flushed while the old entry still holds, so none cached under the old encryption
  // setting is written back later.
  if ((set_bits | clear_bits) & mem_encrypt_mask) {
    arch_memory_fence();
    for (u64 line = page; line < page + 4096; line += 2 * cache_line) {
      arch_flush_cache_line(line);
      arch_flush_cache_line(line + cache_line);
    }
    if (clear_bits & mem_encrypt_mask) snp_page_to_shared(page);
  }
  *pte = (*pte | set_bits) & ~clear_bits;
  // Mirrors the sharing order: the entry carries the encryption bit at both page state changes.
  if (set_bits & mem_encrypt_mask) snp_page_to_private(page);
  arch_write_cr3(boot_top_table);
  return 0;
}

int decrypt_page_mapping(u64 address) { return change_page_bits(address, 0, mem_encrypt_mask); }
int encrypt_page_mapping(u64 address) { return change_page_bits(address, mem_encrypt_mask, 0); }
int drop_page_mapping(u64 address) { return change_page_bits(address, 0, pte_present); }

}  // extern "C"
