#pragma once
// The identity maps the decompressor runs on, and the page-fault handler that serves them.
#include "image/format/types.h"

struct boot_param_block;
struct exception_frame;

extern "C" {

void setup_boot_ident_maps(boot_param_block* block);
void page_fault_on_demand(exception_frame* frame, u64 error_code);
[[noreturn]] void page_fault_fatal_report(const char* message, u64 error_code, u64 address, u64 rip);

// Start of the protected-mode part at run time.
extern char _head[];

}  // extern "C"
