#pragma once
// The probe's per-processor segment (linked at 0) and its memory-only segment; shared with the
// assembly that lays them out.

// Offsets inside the per-processor segment; the linker script asserts them.
#define PROBE_PERCPU_FIELD64 0x08
#define PROBE_PERCPU_FIELD_PC 0x10
#define PROBE_LATE_ZONE_SIZE 0x10000

#ifndef __ASSEMBLER__
#include "image/format/types.h"
#include "testing/probe-kernel/entry_state.h"

namespace probe {
// Reports the two segments and returns whether they are sound.
bool report_segments(const probe_entry_state& st);
}  // namespace probe
#endif
