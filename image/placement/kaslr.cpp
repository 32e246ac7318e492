#include "image/placement/kaslr.h"

// No randomization yet: the kernel stays at the output address the entry code chose and at
// its linked virtual address, so no relocation is applied.

extern "C" {

void kaslr_select_addresses(u64, u64*, u64, u64*) {}

}  // extern "C"
