#pragma once
// Making memory the stub placed code in executable, through whichever firmware interface
// exists: the memory-attribute protocol (which also makes it read-only) or the DXE services'
// memory-space attributes.
#include "image/efi-stub/efi.h"

extern "C" {
// Whole pages covering [start, start + size). Only the memory-attribute protocol's failures
// come back; without it the result is EFI_SUCCESS.
efi_status make_range_executable(u64 start, u64 size);
}
