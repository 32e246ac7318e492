#pragma once
// Report lines about the page tables the kernel was entered with, the initrd, and the tables
// a test loader says it left in memory.
#include "image/format/types.h"
#include "testing/probe-kernel/entry_state.h"

namespace probe {
void report_paging(const probe_entry_state& st, const u8* block);
}  // namespace probe
