#include "image/decompressor/heap.h"

extern "C" {
decompressor_heap_state decompressor_heap;
}

void heap_set_arena(u64 base, u64 end) {
  decompressor_heap.arena_base = base;
  decompressor_heap.arena_end = end;
}

namespace rt {

void* malloc(int size) {
  auto& h = decompressor_heap;
  // Without an arena the bump pointer would start at address 0.
  if (size < 0 || !h.arena_base) return nullptr;
  u64 start = h.next_free ? h.next_free : h.arena_base;
  start = (start + 7) & ~u64(7);
  h.next_free = start + u64(size);
  // Stays advanced on failure: later requests fail too until the arena is emptied.
  if (h.arena_end && h.next_free >= h.arena_end) return nullptr;
  h.live_count++;
  return reinterpret_cast<void*>(start);
}

void free(void* p) {
  auto& h = decompressor_heap;
  // A null pointer, or a release with nothing live, must not count: either would let the
  // arena be emptied under an allocation still in use.
  if (!p || h.live_count <= 0) return;
  if (--h.live_count == 0) h.next_free = h.arena_base;
}

}  // namespace rt
