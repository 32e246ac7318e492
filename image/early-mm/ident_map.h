#pragma once
// The identity-map builder every boot mapping goes through: it adds the one-to-one mapping of a
// physical range to existing page tables, taking new tables from a page source and leaving
// every present entry as it is.
#include "image/format/types.h"

struct ident_map_config {
  // A zeroed 4 KiB page for a new table, or null when none is left.
  void* (*get_table_page)(void* page_source);
  void* page_source;
  u64 leaf_flags;  // every 2 MiB / 1 GiB entry written; includes the page-size bit
  u64 phys_offset;
  bool allow_1g_leaves;
  u64 table_flags;  // entries that point to a lower table; 0 selects the default
};

// Pages handed out in address order, never returned.
struct table_page_pool {
  u64 pool_base;
  u64 pool_size;
  u64 pool_used;
};

inline constexpr u64 pte_present = 1ull << 0;
inline constexpr u64 pte_writable = 1ull << 1;
inline constexpr u64 pte_large = 1ull << 7;
inline constexpr u64 pte_global = 1ull << 8;
inline constexpr u64 default_table_flags = 0x63;  // present, writable, accessed, dirty
inline constexpr u64 boot_leaf_flags = 0x1E3;     // the same plus page size and global
inline constexpr int err_no_memory = -12;

extern "C" {

// Physical-address bits of an entry; the encryption bit is taken out of it once known.
extern u64 phys_addr_mask;
// ANDed into table_flags.
extern u64 entry_allowed_bits;

int kernel_ident_mapping_init(ident_map_config* config, u64* top_table, u64 start, u64 end);
int map_pml4_entries(ident_map_config* config, u64* table, u64 start, u64 end);
int map_pdpt_entries(ident_map_config* config, u64* table, u64 start, u64 end);
void map_pd_entries(ident_map_config* config, u64* table, u64 start, u64 end);
void* table_pool_take_page(void* pool);

}  // extern "C"

// The lower table an entry names.
inline u64* entry_table(u64 entry) {
  return reinterpret_cast<u64*>(entry & phys_addr_mask & ~0xFFFull);
}
