#pragma once
// Report lines about PCI: each PCI-to-PCI bridge on bus 0 with its Command register, read over
// configuration space after the firmware is gone, and the option-ROM records of the block's
// boot data chain.
#include "image/format/types.h"

namespace probe {
void report_pci(const u8* block);
}  // namespace probe
