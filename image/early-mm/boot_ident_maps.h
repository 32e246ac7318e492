#pragma once
// The identity maps the decompressor runs on, and the page-fault handler that extends them.
#include "image/early-mm/ident_map.h"
#include "image/format/types.h"

struct boot_param_block;
struct exception_frame;

inline constexpr u64 page_table_area_pages = 32;
inline constexpr u64 head_ident_table_pages = 6;

extern "C" {

extern ident_map_config boot_map_config;
extern table_page_pool boot_page_pool;
extern u64 boot_top_table;

void setup_boot_ident_maps(boot_param_block* block);
void boot_ident_map_range(u64 start, u64 end);
void page_fault_on_demand(exception_frame* frame, u64 error_code);
[[noreturn]] void page_fault_fatal_report(const char* message, u64 error_code, u64 address, u64 rip);
// The early table's page-fault handler: before the image has moved nothing can be reported or
// mapped, so it stops the processor.
[[noreturn]] void page_fault_early_stop(exception_frame* frame, u64 error_code);

// Start of the protected-mode part at run time, its 32-page table area, and its end in memory
// (the table area and the paging page included).
extern char _head[];
extern char page_table_area[];
extern char pm_mem_end[];

}  // extern "C"
