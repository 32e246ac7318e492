#pragma once
// The stub's main flow: every UEFI entry ends here, and it ends in the kernel or in the
// firmware's Exit.
#include "image/efi-stub/efi.h"
#include "image/format/param_block.h"

extern "C" {
extern u64 stub_dxe_services;
extern u64 stub_memory_attribute;
extern const char* stub_memory_option;
extern u64 stub_loaded_image;

[[noreturn]] void efi_stub_entry(efi_handle image, u64 system_table, boot_param_block* block);
void decompress_error_report(const char* message);

// The address of the configuration table with this GUID, or 0.
u64 stub_config_table(u64 guid_lo, u64 guid_hi);

// Enters the kernel at `entry` with RSI = block, on the firmware's stack.
[[noreturn]] void efi_enter_kernel(u64 entry, boot_param_block* block);
}

// The memory option that switches physical randomization off, or null.
const char* find_memory_option(const char* cmdline);
// The virtual address of the kernel for a seed (its high 32 bits choose).
u64 kernel_virtual_address(u64 seed, u64 mem_size);
// The kernel's footprint: the larger of its two sizes, in whole 2 MiB units.
u64 kernel_footprint(u64 mem_size, u64 unpacked);
