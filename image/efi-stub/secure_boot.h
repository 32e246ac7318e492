#pragma once
// Whether UEFI Secure Boot is in force, and the request that the firmware clear memory at the
// next reset, both through UEFI variables.
#include "image/efi-stub/efi.h"

extern "C" {
u8 detect_secure_boot_state();
void request_memory_overwrite();
}

// GetVariable through the call layer: `size` is the buffer's size in and the variable's out.
efi_status read_firmware_variable(const char16_t* name, const efi_guid* vendor, u32* attributes,
                                  u64* size, void* data);
