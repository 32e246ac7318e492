#pragma once
// Report lines about where the kernel was placed and what the firmware tables say: the RSDP the
// block names, whether the kernel lies clear of everything the boot handed over and inside
// usable memory, and whether it avoided the memory the SRAT marks hot-pluggable.
#include "image/format/types.h"

namespace probe {
void report_placement(u64 phys, const u8* block);
}  // namespace probe
