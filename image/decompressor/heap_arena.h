#pragma once
// The decompressor heap's one fixed arena, in the image's zero-initialised memory.
#include "image/format/types.h"

extern "C" {
extern u8 decompressor_heap_arena[];
}

// Gives the decompressor heap its fixed 64 KiB arena (decompressor_main does so early;
// unpack_kernel_image does on the UEFI path, where decompressor_main never runs).
void heap_setup_arena();
