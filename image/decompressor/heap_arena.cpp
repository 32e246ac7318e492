/*
 * Reserves the heap's 16-byte-aligned storage and registers it as a half-open range.
 */
#include "image/decompressor/heap_arena.h"

#include "image/decompressor/heap.h"

alignas(16) u8 decompressor_heap_arena[decompressor_heap_size];

void heap_setup_arena() {
  u64 base = reinterpret_cast<u64>(decompressor_heap_arena);
  heap_set_arena(base, base + decompressor_heap_size);
}
