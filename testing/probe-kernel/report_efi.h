#pragma once
// Report lines about what a UEFI boot handed over: the firmware record of the block and an
// E820 table checked against the UEFI memory map it was converted from, and whether the kernel
// at `phys` sits in the lowest slot of that map an unrandomized allocation would take.
#include "image/format/types.h"

namespace probe {
// Nothing is printed when the block names no UEFI firmware.
void report_efi(const u8* block, u64 phys);
}  // namespace probe
