#pragma once
// The 64-bit UEFI entries of the image.
#include "image/efi-stub/efi.h"
#include "image/format/param_block.h"

extern "C" {
extern u64 stub_loaded_image;

// The PE/COFF entry point, called by the firmware with the UEFI x64 convention.
[[gnu::ms_abi]] efi_status pe_image_entry(efi_handle image, u64 system_table);

// Clears the stub's zero-initialised memory, which a loader need not have cleared.
void stub_clear_zero_memory();
}
