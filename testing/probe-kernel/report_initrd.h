#pragma once
// Report lines about the initrd the kernel was handed: a SHA-256 digest of its bytes and, on a
// UEFI boot, the initrd location table found through the firmware's configuration table.
#include "image/format/types.h"

namespace probe {
void report_initrd_digest(const u8* block);
}  // namespace probe
