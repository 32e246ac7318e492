#pragma once
// The decompressor heap: one 64 KiB arena served by a bump allocator; free empties the whole
// arena once every allocation has been released. In the image malloc and free carry the C
// names (see image/runtime/kind/*/runtime_link_names.h); on the host they are rt::malloc and
// rt::free.
#include "image/format/types.h"
#include "runtime_link_names.h"

inline constexpr u64 decompressor_heap_size = 0x10000;

struct decompressor_heap_state {
  u64 arena_base;  // 0 = no arena set up yet
  u64 arena_end;   // 0 = no upper bound
  u64 next_free;   // 0 = start at arena_base
  s32 live_count;  // allocations minus releases
};

extern "C" {
// In zero-initialised memory, so the heap starts empty.
extern decompressor_heap_state decompressor_heap;
}

// Gives the heap its arena [base, end).
void heap_set_arena(u64 base, u64 end);

namespace rt {
// Null for a negative size, before the arena is set up, and once the arena is exhausted
// (until it is emptied). The memory is not cleared.
void* malloc(int size);
// Releases one allocation, whichever p names; null, or a release with nothing live, is
// ignored.
void free(void* p);
}  // namespace rt

using namespace rt;
