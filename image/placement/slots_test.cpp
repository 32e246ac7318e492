#include <cstring>
#include <vector>

#include "image/placement/placement_test_support.h"

inline bool operator==(const slot_run& a, const slot_run& b) {
  return a.first_addr == b.first_addr && a.slot_count == b.slot_count;
}

namespace {

using placement_test::Fixture;

constexpr u64 M = 1ull << 20;
constexpr u64 G = 1ull << 30;
constexpr u64 image = 48 * M;

class Slots : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    placement.mem_limit = 1ull << 46;
  }
  std::vector<slot_run> runs() const {
    return {placement.slot_runs, placement.slot_runs + placement.slot_run_count};
  }
  u64 total() const {
    u64 t = 0;
    for (const auto& r : runs()) t += r.slot_count;
    return t;
  }
  // Records in fake memory, chained in the order given: {address, type, payload length}.
  struct record {
    u64 addr;
    u32 type;
    u32 payload_len;
    indirect_payload indirect = {};
  };
  void chain(const std::vector<record>& recs, bool cyclic = false) {
    for (size_t i = 0; i < recs.size(); ++i) {
      u8* p = fake::phys_add(recs[i].addr, 16 + 24);
      u64 next = i + 1 < recs.size() ? recs[i + 1].addr : cyclic ? recs[0].addr : 0;
      std::memcpy(p, &next, 8);
      std::memcpy(p + 8, &recs[i].type, 4);
      std::memcpy(p + 12, &recs[i].payload_len, 4);
      std::memcpy(p + 16, &recs[i].indirect, 24);
    }
    block->header.boot_data_head = recs.empty() ? 0 : recs[0].addr;
  }
};

TEST_F(Slots, WholeRegion) {
  EXPECT_FALSE(slots_from_region({16 * M, G - 16 * M}, 16 * M, image));
  EXPECT_EQ(runs(), (std::vector<slot_run>{{16 * M, 481}}));
  EXPECT_EQ(placement.slot_total, 481u);
}

TEST_F(Slots, AlignmentMinimumAndLimit) {
  struct row {
    const char* name;
    mem_span region;
    u64 minimum;
    u64 limit;
    std::vector<slot_run> expected;
  } rows[] = {
      {"unaligned start goes up", {16 * M + 1, 100 * M}, 16 * M, 1ull << 46, {{18 * M, 26}}},
      {"too short after alignment", {16 * M + 1, 49 * M}, 16 * M, 1ull << 46, {}},
      {"exactly the footprint", {32 * M, image}, 16 * M, 1ull << 46, {{32 * M, 1}}},
      {"minimum cuts the start", {0, 128 * M}, 64 * M, 1ull << 46, {{64 * M, 9}}},
      {"limit cuts the end", {16 * M, 1008 * M}, 16 * M, 128 * M, {{16 * M, 33}}},
      {"region below the minimum", {0, 16 * M}, 16 * M, 1ull << 46, {}},
  };
  for (const auto& r : rows) {
    placement = {};
    placement.mem_limit = r.limit;
    slots_from_region(r.region, r.minimum, image);
    EXPECT_EQ(runs(), r.expected) << r.name;
  }
}

TEST_F(Slots, ExcludedSpanSplitsTheRegion) {
  placement.excluded_spans[1] = {200 * M + 5, 10 * M};  // initrd
  placement.excluded_spans[5] = {60 * M, M};           // too close to the start for a run below it
  slots_from_region({16 * M, 400 * M}, 16 * M, image);
  // [16M, 60M) fits: 60M - 16M = 44M < 48M, so nothing; [61M -> 62M, 200M+5) holds 139M.
  EXPECT_EQ(runs(), (std::vector<slot_run>{{62 * M, ((200 * M + 5 - 62 * M - image) >> 21) + 1},
                                           {212 * M, ((416 * M - 212 * M - image) >> 21) + 1}}));
}

TEST_F(Slots, ObstacleReachingTheTopEndsTheCarving) {
  placement.excluded_spans[1] = {100 * M, ~0ull};  // a loader's initrd size that wraps
  slots_from_region({16 * M, 1ull << 40}, 16 * M, image);
  EXPECT_EQ(runs(), (std::vector<slot_run>{{16 * M, ((84 * M - image) >> 21) + 1}}));
}

TEST_F(Slots, BootDataRecordsAndIndirectTargets) {
  chain({
      {100 * M, bd_pci_rom, 24},
      {300 * M, bd_indirect, 24, {bd_e820_overflow, 0, 8 * M, 150 * M}},
      // An indirect record describing another indirect record: its own extent only.
      {400 * M, bd_indirect, 24, {bd_indirect, 0, 8 * M, 500 * M}},
  });
  slots_from_region({16 * M, 700 * M}, 16 * M, image);
  std::vector<u64> starts;
  for (const auto& r : runs()) starts.push_back(r.first_addr);
  // Pieces: [16M,100M), [102M,150M) holds exactly 48M, [158M,300M), [302M,400M), [402M,716M).
  EXPECT_EQ(starts, (std::vector<u64>{16 * M, 102 * M, 158 * M, 302 * M, 402 * M}));
}

TEST_F(Slots, TieOnBaseKeepsTheFirstObstacle) {
  // Same base: the excluded span (1 MiB) comes first in scan order, so carving resumes after
  // it, inside the record's longer extent, which the next pass finds again.
  placement.excluded_spans[4] = {100 * M, M};
  chain({{100 * M, bd_indirect, 24, {bd_pci_rom, 0, 0, 0}}});
  placement.excluded_spans[6] = {100 * M, 30 * M};
  slots_from_region({16 * M, 300 * M}, 16 * M, image);
  // The 1 MiB span wins the tie; the 30 MiB one, found on the next pass from 102M, ends
  // the obstacle at 130M.
  ASSERT_EQ(placement.slot_run_count, 2u);
  EXPECT_EQ(placement.slot_runs[1].first_addr, 130 * M);
}

TEST_F(Slots, CyclicChainDoesNotHang) {
  chain({{100 * M, bd_pci_rom, 8}, {120 * M, bd_pci_rom, 8}}, true);
  slots_from_region({16 * M, 300 * M}, 16 * M, image);
  EXPECT_EQ(placement.slot_run_count, 2u);  // both records avoided, the rest carved
  const std::string w = warnings();
  const std::string text = "Boot data chain does not end";
  ASSERT_NE(w.find(text), std::string::npos);
  EXPECT_EQ(w.find(text, w.find(text) + 1), std::string::npos);
}

TEST_F(Slots, HugePagesKeepWholeGibs) {
  placement.gib_pages_to_keep = 2;
  slots_from_region({0, 8 * G}, 16 * M, image);
  EXPECT_EQ(runs(), (std::vector<slot_run>{{16 * M, 481}, {3 * G, ((5 * G - image) >> 21) + 1}}));
  EXPECT_EQ(placement.gib_pages_to_keep, 0u);
  slots_from_region({10 * G, 4 * G}, 16 * M, image);  // later regions are not cut
  EXPECT_EQ(placement.slot_runs[2].first_addr, 10 * G);
  EXPECT_EQ(placement.slot_runs[2].slot_count, ((4 * G - image) >> 21) + 1);
}

TEST_F(Slots, HugePagesTable) {
  struct row {
    const char* name;
    u64 keep;
    mem_span region;
    std::vector<slot_run> expected;
    u64 keep_after;
  } rows[] = {
      {"no whole GiB inside", 3, {G + 16 * M, 512 * M}, {{G + 16 * M, ((512 * M - image) >> 21) + 1}}, 3},
      {"across a GiB boundary, no whole GiB", 3, {G - 256 * M, 512 * M},
       {{G - 256 * M, ((512 * M - image) >> 21) + 1}}, 3},
      {"fewer GiBs than asked", 5, {G, 2 * G}, {}, 3},
      {"head too small for the footprint", 1, {G - 32 * M, G + 32 * M + image}, {{2 * G, 1}}, 0},
  };
  for (const auto& r : rows) {
    placement = {};
    placement.mem_limit = 1ull << 46;
    placement.gib_pages_to_keep = r.keep;
    slots_from_region(r.region, 16 * M, image);
    EXPECT_EQ(runs(), r.expected) << r.name;
    EXPECT_EQ(placement.gib_pages_to_keep, r.keep_after) << r.name;
  }
}

TEST_F(Slots, TableHoldsAHundredRuns) {
  // 101 regions of one slot each.
  bool full = false;
  int calls = 0;
  for (u64 i = 0; i < 101 && !full; ++i, ++calls) full = slots_from_region({(16 + 64 * i) * M, image}, 16 * M, image);
  EXPECT_TRUE(full);
  EXPECT_EQ(calls, 100);
  EXPECT_EQ(placement.slot_run_count, 100u);
  EXPECT_EQ(placement.slot_total, 100u);
  // One region whose pieces overflow the table: the 101st piece is dropped.
  placement = {};
  placement.mem_limit = 1ull << 46;
  for (int i = 0; i < 101; ++i) placement.excluded_spans[0] = {0, 0};
  std::vector<record> recs;
  for (u64 i = 0; i < 101; ++i) recs.push_back({(16 + 50 * (i + 1)) * M - 2 * M, bd_pci_rom, 8});
  chain(recs);
  EXPECT_TRUE(slots_from_region({16 * M, 6000 * M}, 16 * M, image));
  EXPECT_EQ(placement.slot_run_count, 100u);
}

TEST_F(Slots, ImmovableMemoryOnly) {
  placement.immovable_span_count = 2;
  placement.immovable_spans[0] = {0, 128 * M};
  placement.immovable_spans[1] = {512 * M, 256 * M};
  slots_from_region({16 * M, 2 * G}, 16 * M, image);
  EXPECT_EQ(runs(), (std::vector<slot_run>{{16 * M, ((112 * M - image) >> 21) + 1},
                                           {512 * M, ((256 * M - image) >> 21) + 1}}));
}

}  // namespace
