/*
 * Checks the bump allocator on a small static arena, using offsets from its start. The heap state
 * is one global, so it is cleared before and after each test, and a test must set an arena before
 * it can allocate. The cases cover alignment, the upper bound, exhaustion and the reset on the
 * last release.
 */
#include <gtest/gtest.h>

#include "image/decompressor/heap.h"

namespace {

alignas(16) u8 arena[256];

class Heap : public ::testing::Test {
 protected:
  void SetUp() override {
    decompressor_heap = {};
    base = reinterpret_cast<u64>(arena);
  }
  void TearDown() override { decompressor_heap = {}; }
  u64 at(void* p) { return reinterpret_cast<u64>(p) - base; }
  u64 base = 0;
};

TEST_F(Heap, BumpsUpwardInEightByteSteps) {
  heap_set_arena(base, base + sizeof arena);
  void* a = rt::malloc(1);
  void* b = rt::malloc(1);
  void* c = rt::malloc(0);  // counts as live and takes the current aligned position
  void* d = rt::malloc(13);
  // The 13 bytes at offset 16 end at 29, which rounds up to 32.
  void* e = rt::malloc(8);
  EXPECT_EQ(at(a), 0u);
  EXPECT_EQ(at(b), 8u);
  EXPECT_EQ(at(c), 16u);
  EXPECT_EQ(at(d), 16u);
  EXPECT_EQ(at(e), 32u);
  EXPECT_EQ(decompressor_heap.live_count, 5);
}

TEST_F(Heap, AlignsAnUnalignedArenaStart) {
  heap_set_arena(base + 3, base + sizeof arena);
  EXPECT_EQ(at(rt::malloc(4)), 8u);
}

TEST_F(Heap, AllocationReachingTheEndIsRefusedOneByteLessSucceeds) {
  heap_set_arena(base, base + 64);
  // The end test is >=, so a block that would exactly fill the arena is refused. The failed
  // request still moves next_free, so the state is cleared before the 63-byte try.
  EXPECT_EQ(rt::malloc(64), nullptr);
  decompressor_heap = {};
  heap_set_arena(base, base + 64);
  void* p = rt::malloc(63);
  EXPECT_EQ(at(p), 0u);
}

TEST_F(Heap, ExhaustionSticksUntilEveryAllocationIsReleased) {
  heap_set_arena(base, base + 64);
  void* a = rt::malloc(16);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rt::malloc(100), nullptr);
  EXPECT_EQ(rt::malloc(1), nullptr);  // next_free stays past the end
  // The refused requests were not counted, so this one release brings the count to 0 and rewinds
  // the arena.
  rt::free(a);
  EXPECT_EQ(at(rt::malloc(1)), 0u);
}

TEST_F(Heap, ArenaResetsOnlyWhenTheLastAllocationIsReleased) {
  heap_set_arena(base, base + sizeof arena);
  void* a = rt::malloc(8);
  void* b = rt::malloc(8);
  rt::free(a);
  EXPECT_EQ(at(rt::malloc(8)), 16u);  // one free of three live: no reset
  rt::free(b);
  rt::free(a);
  EXPECT_EQ(at(rt::malloc(8)), 0u);
}

TEST_F(Heap, NegativeSizeFailsAndChangesNothing) {
  heap_set_arena(base, base + sizeof arena);
  rt::malloc(8);
  auto before = decompressor_heap;
  EXPECT_EQ(rt::malloc(-1), nullptr);
  EXPECT_EQ(decompressor_heap.next_free, before.next_free);
  EXPECT_EQ(decompressor_heap.live_count, before.live_count);
}

// Releasing null, or releasing more often than allocating, must not empty the arena under a
// live allocation.
TEST_F(Heap, StrayReleasesDoNotFreeALiveAllocation) {
  heap_set_arena(base, base + sizeof arena);
  void* a = rt::malloc(8);
  rt::free(nullptr);
  EXPECT_NE(rt::malloc(8), a);

  decompressor_heap = {};
  heap_set_arena(base, base + sizeof arena);
  void* x = rt::malloc(8);
  rt::free(x);
  // If this release counted, live_count would fall to -1; y and z would bring it to 1, and
  // releasing z would empty the arena while y is still in use.
  rt::free(x);  // one too many
  void* y = rt::malloc(8);
  void* z = rt::malloc(8);
  rt::free(z);
  EXPECT_NE(rt::malloc(8), y);
}

TEST_F(Heap, NoArenaNoMemory) {
  EXPECT_EQ(rt::malloc(16), nullptr);
  EXPECT_EQ(decompressor_heap.live_count, 0);
}

TEST_F(Heap, ArenaWithoutUpperBound) {
  // An end of 0 turns the bound check off, so the requests succeed.
  heap_set_arena(base, 0);
  EXPECT_EQ(at(rt::malloc(200)), 0u);
  EXPECT_EQ(at(rt::malloc(1)), 200u);
}

}  // namespace
