#pragma once
// Cache and TLB maintenance for page attribute changes.
#include "image/format/types.h"

extern "C" {
void arch_memory_fence();
// Writes back and invalidates the 64-byte line holding address.
void arch_flush_cache_line(u64 address);
}
