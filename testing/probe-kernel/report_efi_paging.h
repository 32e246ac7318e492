#pragma once
// Report lines on whose page tables a UEFI boot handed over: the UEFI memory type of the page
// holding the top-level table, and how many of its entries are present.
#include "image/format/types.h"

namespace probe {
// Nothing is printed when the block names no UEFI firmware.
void report_efi_paging(const u8* block, u64 cr3);
}  // namespace probe
