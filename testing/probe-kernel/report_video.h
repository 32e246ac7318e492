#pragma once
// Report lines about the display the real-mode setup chose and the EDID block it left.
#include "image/format/types.h"

namespace probe {
void report_video(const u8* block);
}  // namespace probe
