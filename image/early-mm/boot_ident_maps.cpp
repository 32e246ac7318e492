#include "image/early-mm/boot_ident_maps.h"

#include "image/arch/cpu.h"
#include "image/arch/system_regs.h"
#include "image/decompressor/console.h"
#include "image/early-mm/idt.h"
#include "image/early-mm/paging_levels.h"
#include "image/format/param_block.h"
#include "image/guest/ghcb.h"
#include "image/guest/sev.h"
#include "image/runtime/boot_data.h"
#include "image/runtime/cmdline.h"
#include "image/runtime/string.h"

extern "C" {

ident_map_config boot_map_config;
table_page_pool boot_page_pool;
u64 boot_top_table;

}  // extern "C"

namespace {

constexpr u64 mib2_mask = 0x1FFFFF;
constexpr u64 page_size = 4096;
constexpr u64 cr3_address_bits = 0x7FFFFFFFFFFFF000;
constexpr u64 pf_refused_bits = 0x0D;  // protection violation, user access, reserved bit
constexpr const char* map_failed = "Error: kernel_ident_mapping_init() failed\n";

// On the 64-bit entry the new tables are built while the loader's are in force: a fault then
// would be mapped into tables the processor does not use, and repeat forever.
bool boot_maps_live;

// A fault inside the handler (say the console's memory unwritable while a fault is reported)
// would enter it again and again until the stack ran out.
int handler_depth;
struct in_handler {
  in_handler() { ++handler_depth; }
  ~in_handler() { --handler_depth; }
};

u64 align_down(u64 x) { return x & ~mib2_mask; }
u64 align_up(u64 x) { return ((x - 1) | mib2_mask) + 1; }

// Four-level tables reach the lower canonical half, below 2^47; the builder's top-level index
// would wrap an address above it onto low memory.
constexpr u64 four_level_reach = 1ull << 47;

// Whether the 2 MiB page of address can be identity-mapped at all: an address past the
// physical limit would put its high bits into the entry's ignored and execute-disable bits.
bool mappable(u64 address) {
  const u64 page = align_down(address);
  if (!paging_5level_active && page >= four_level_reach) return false;
  return (page & ~phys_addr_mask) == 0;
}

}  // namespace

extern "C" {

void boot_ident_map_range(u64 start, u64 end) {
  u64 first = align_down(start), last = align_up(end);
  if (first >= last) return;
  if (!mappable(last - 1)) fatal_error("Error: boot data beyond the physical address limit\n");
  if (kernel_ident_mapping_init(&boot_map_config, reinterpret_cast<u64*>(boot_top_table), first, last))
    fatal_error(map_failed);
}

void setup_boot_ident_maps(boot_param_block* block) {
  boot_maps_live = false;
  boot_map_config = {};
  boot_map_config.get_table_page = table_pool_take_page;
  boot_map_config.page_source = &boot_page_pool;
  boot_map_config.leaf_flags = boot_leaf_flags | mem_encrypt_mask;
  boot_map_config.table_flags = default_table_flags | mem_encrypt_mask;
  boot_page_pool.pool_used = 0;

  phys_addr_mask &= ~mem_encrypt_mask;
  boot_top_table = arch_read_cr3() & ~mem_encrypt_mask & cr3_address_bits;

  u64 probe = boot_top_table;
  if (paging_5level_active) probe = *reinterpret_cast<u64*>(boot_top_table) & phys_addr_mask & ~0xFFFull;
  const u64 area = reinterpret_cast<u64>(page_table_area);
  if (probe == area) {
    // Entered through head_entry32: its 4 GiB map is in force and is extended in place.
    boot_page_pool.pool_base = area + head_ident_table_pages * page_size;
    boot_page_pool.pool_size = (page_table_area_pages - head_ident_table_pages) * page_size;
    memset(reinterpret_cast<void*>(boot_page_pool.pool_base), 0, boot_page_pool.pool_size);
    boot_maps_live = true;
  } else {
    boot_page_pool.pool_base = area;
    boot_page_pool.pool_size = page_table_area_pages * page_size;
    memset(page_table_area, 0, boot_page_pool.pool_size);
    boot_top_table = reinterpret_cast<u64>(table_pool_take_page(&boot_page_pool));
  }

  // The whole part, with the table area the pool lies in: the builder must reach its pages.
  boot_ident_map_range(reinterpret_cast<u64>(_head), reinterpret_cast<u64>(pm_mem_end));

  param_block_ptr = block;
  const u64 b = reinterpret_cast<u64>(block);
  boot_ident_map_range(b, b + sizeof(boot_param_block));

  const u64 line = cmdline_address();
  boot_ident_map_range(line, line + 2048);

  // Each record is mapped before the walk reads the next one; a chain that never ends stops
  // the walk, not the boot.
  const auto walk = boot_data_for_each(block, [](u64 r, const boot_data_record& rec) {
    boot_ident_map_range(r, r + sizeof(boot_data_record) + rec.payload_len);
    return false;
  });
  if (walk == boot_data_walk::too_long) print_warning(boot_data_too_long_message);

  sev_ident_map_extras(boot_top_table);
  arch_write_cr3(boot_top_table);
  boot_maps_live = true;
  snp_unhandled_features_stop();
}

void page_fault_on_demand(exception_frame* frame, u64 error_code) {
  if (handler_depth)
    for (;;) arch_halt();
  in_handler guard;
  const u64 address = arch_read_cr2();
  const bool ghcb = in_ghcb_page(address);
  if ((error_code & pf_refused_bits) || !mappable(address) || !boot_maps_live)
    page_fault_fatal_report("Unexpected page-fault:", error_code, address, frame->rip);
  if (ghcb) page_fault_fatal_report("Page-fault on GHCB page:", error_code, address, frame->rip);
  const u64 page = align_down(address);
  if (kernel_ident_mapping_init(&boot_map_config, reinterpret_cast<u64*>(boot_top_table), page,
                                page + mib2_mask + 1))
    fatal_error(map_failed);
}

void page_fault_fatal_report(const char* message, u64 error_code, u64 address, u64 rip) {
  console_write(message);
  console_write("\nError Code: ");
  console_write_hex64(error_code);
  console_write("\nCR2: 0x");
  console_write_hex64(address);
  console_write("\nRIP relative to _head: 0x");
  console_write_hex64(rip - reinterpret_cast<u64>(_head));
  console_write("\n");
  fatal_error("Stopping.\n");
}

void page_fault_early_stop(exception_frame*, u64) {
  for (;;) arch_halt();
}

}  // extern "C"
