#pragma once
// The kernel's own identity map of physical memory, built on the tables the entry code made:
// the low 4 GiB and every range the handed-over memory map describes, in 1 GiB pages where the
// processor has them. A loader may place the kernel, the block, the command line and the initrd
// anywhere in that memory, so a fixed window would leave a sound boot unreadable.
#include "image/format/types.h"
#include "testing/probe-kernel/entry_state.h"

namespace probe {

// Maps what the block at st.block and its memory map name; runs before anything reads them.
void identity_map_memory(const probe_entry_state& st);

// Whether every byte of [addr, addr + len) is identity-mapped now.
bool identity_mapped(u64 addr, u64 len);

// The identity map's report lines; false when some described memory could not be mapped.
bool report_identity_map();

}  // namespace probe
