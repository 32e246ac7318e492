#pragma once
// Where the ACPI RSDP lies, for the kernel.
#include "image/format/types.h"

extern "C" {

// Physical address of the RSDP, 0 when none is found.
u64 locate_rsdp();

}  // extern "C"

// Whether the 36 bytes at p form a valid RSDP: signature, the 20-byte checksum and, from
// revision 2 on, the 36-byte checksum.
bool rsdp_valid(const u8* p);
