#pragma once
// Report lines about the random seed table the EFI stub installs: found through the firmware's
// configuration table, its length, and its bytes.
#include "image/format/types.h"

namespace probe {
// Nothing is printed when the block names no UEFI firmware.
void report_seed_table(const u8* block);
}  // namespace probe
