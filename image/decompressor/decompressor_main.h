#pragma once
// The decompressor's one routine between the entry code and the kernel.
#include "image/format/types.h"

struct boot_param_block;

extern "C" {

// Prepares the block and the runtime, has the kernel placed and unpacked, and returns the
// kernel's entry address. Every failure halts through fatal_error.
u64 decompressor_main(boot_param_block* block, u64 output);

}  // extern "C"

// The output footprint handed to placement: the larger of the unpacked kernel and the memory
// the running kernel needs, aligned up to 2 MiB.
u64 kernel_output_footprint(u32 unpacked, u64 mem_size);
