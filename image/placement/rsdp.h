#pragma once
// Where the ACPI RSDP lies, for the kernel, and which memory the SRAT says can never be
// removed, for placement.
#include "image/format/types.h"

extern "C" {

// Physical address of the RSDP, 0 when none is found. Halts when the block announces EFI
// firmware whose tables cannot be reached.
u64 locate_rsdp();

}  // extern "C"

// Whether the 36 bytes at p form a valid RSDP: signature, the 20-byte checksum and, from
// revision 2 on, the 36-byte checksum.
bool rsdp_valid(const u8* p);

// Stores the SRAT's non-hot-pluggable memory ranges in placement.immovable_spans and returns
// their number; 0 means no filter.
int srat_immovable_spans();
