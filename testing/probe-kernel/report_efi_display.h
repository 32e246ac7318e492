#pragma once
// Report lines about the framebuffer the EFI stub described in display_info, checked against
// the machine: the display adapter's PCI memory BARs, the mode its registers hold, and memory
// that takes what is drawn into it.
#include "image/format/types.h"

namespace probe {
void report_efi_display(const u8* block);
}  // namespace probe
