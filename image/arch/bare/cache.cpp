/*
 * Orders memory accesses and evicts single cache lines for page attribute changes.
 */
#include "image/arch/cache.h"

extern "C" {
void arch_memory_fence() { asm volatile("mfence" ::: "memory"); }
void arch_flush_cache_line(u64 address) {
  asm volatile("clflush (%0)" ::"r"(address) : "memory");
}
}
