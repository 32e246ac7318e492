#include "image/early-mm/ident_map.h"

#include "image/early-mm/paging_levels.h"
#include "image/guest/sev.h"

extern "C" {

// Set by select_paging_levels before the image copies itself: copied initialised data.
[[gnu::section(".data.paging_levels")]] u32 paging_5level_active = 0;
[[gnu::section(".data.paging_levels")]] u32 top_level_shift = 39;
[[gnu::section(".data.paging_levels")]] u32 pml4_table_entries = 1;

[[gnu::section(".data.ident_map")]] u64 phys_addr_mask = 0x000FFFFFFFFFFFFFull;
[[gnu::section(".data.ident_map")]] u64 entry_allowed_bits = ~0ull;

}  // extern "C"

namespace {

constexpr unsigned pdpt_shift = 39;
constexpr unsigned pd_shift = 30;
constexpr unsigned leaf_shift = 21;

// The end of addr's span at `shift`, cut to end. The top span of the address space has no
// next boundary: it would wrap to 0, and 0 as a chunk end would map nothing and restart the
// walk from address 0.
u64 chunk_end(u64 addr, unsigned shift, u64 end) {
  u64 next = (addr | ((1ull << shift) - 1)) + 1;
  return next == 0 || next > end ? end : next;
}

// Fills a fresh table through `fill`, and links it only once filled.
template <typename Fill>
int link_new_table(ident_map_config* config, u64* entry, Fill fill) {
  auto* page = static_cast<u64*>(config->get_table_page(config->page_source));
  if (!page) return err_no_memory;
  if (fill(page) != 0) return err_no_memory;
  *entry = reinterpret_cast<u64>(page) | config->table_flags;
  return 0;
}

}  // namespace

extern "C" {

void map_pd_entries(ident_map_config* config, u64* table, u64 start, u64 end) {
  for (u64 addr = start & ~((1ull << leaf_shift) - 1); addr < end;) {
    u64& entry = table[(addr >> leaf_shift) & 511];
    // A 4 KiB table under this entry (a split page) keeps its own mappings.
    if (!(entry & (pte_present | pte_large | pte_global)))
      entry = (addr - config->phys_offset) | config->leaf_flags;
    u64 next = addr + (1ull << leaf_shift);
    if (next < addr) break;
    addr = next;
  }
}

int map_pdpt_entries(ident_map_config* config, u64* table, u64 start, u64 end) {
  for (u64 addr = start; addr < end;) {
    u64 stop = chunk_end(addr, pd_shift, end);
    u64& entry = table[(addr >> pd_shift) & 511];
    if (entry & pte_present) {
      if (!(entry & pte_large)) map_pd_entries(config, entry_table(entry), addr, stop);
    } else if (config->allow_1g_leaves && (addr & ((1ull << pd_shift) - 1)) == 0 &&
               (stop & ((1ull << pd_shift) - 1)) == 0) {
      entry = (addr - config->phys_offset) | config->leaf_flags;
    } else {
      int r = link_new_table(config, &entry, [&](u64* page) {
        map_pd_entries(config, page, addr, stop);
        return 0;
      });
      if (r) return r;
    }
    if (stop == end) break;
    addr = stop;
  }
  return 0;
}

int map_pml4_entries(ident_map_config* config, u64* table, u64 start, u64 end) {
  for (u64 addr = start; addr < end;) {
    u64 stop = chunk_end(addr, pdpt_shift, end);
    u64& entry = table[(addr >> pdpt_shift) & (pml4_table_entries - 1)];
    if (entry & pte_present) {
      if (map_pdpt_entries(config, entry_table(entry), addr, stop)) return err_no_memory;
    } else {
      int r = link_new_table(config, &entry,
                             [&](u64* page) { return map_pdpt_entries(config, page, addr, stop); });
      if (r) return r;
    }
    if (stop == end) break;
    addr = stop;
  }
  return 0;
}

int kernel_ident_mapping_init(ident_map_config* config, u64* top_table, u64 start, u64 end) {
  u64 addr = start + config->phys_offset;
  end += config->phys_offset;
  if (config->table_flags == 0) config->table_flags = default_table_flags | mem_encrypt_mask;
  config->table_flags &= entry_allowed_bits;

  while (addr < end) {
    u64 stop = chunk_end(addr, top_level_shift, end);
    u64* entry = &top_table[(addr >> top_level_shift) & 511];
    if (!paging_5level_active) {
      // With 4 levels the top-level entry is a one-entry 512 GiB table.
      if (map_pml4_entries(config, entry, addr, stop)) return err_no_memory;
    } else if (*entry & pte_present) {
      if (map_pml4_entries(config, entry_table(*entry), addr, stop)) return err_no_memory;
    } else {
      int r = link_new_table(config, entry,
                             [&](u64* page) { return map_pml4_entries(config, page, addr, stop); });
      if (r) return r;
    }
    if (stop == end) break;
    addr = stop;
  }
  return 0;
}

void* table_pool_take_page(void* source) {
  auto* pool = static_cast<table_page_pool*>(source);
  if (pool->pool_used >= pool->pool_size) return nullptr;
  u64 page = pool->pool_base + pool->pool_used;
  pool->pool_used += 4096;
  return reinterpret_cast<void*>(page);
}

}  // extern "C"
