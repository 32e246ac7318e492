#pragma once
// Choice of the kernel's physical and virtual address on the decompressor path.
#include "image/format/types.h"

extern "C" {

void kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr);

}  // extern "C"
