#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "image/placement/boot_random.h"
#include "image/placement/placement_test_support.h"
// After the test headers: it brings the image's malloc and free into scope.
#include "image/decompressor/heap.h"

// The chooser's random values, scripted; this definition takes the place of the real source.
namespace {
std::deque<u64> random_values;
int random_draws;
}  // namespace
extern "C" u64 boot_random_u64() {
  ++random_draws;
  if (random_values.empty()) return 0;
  u64 v = random_values.front();
  random_values.pop_front();
  return v;
}

namespace {

using placement_test::Fixture;

constexpr u64 M = 1ull << 20;
constexpr u64 G = 1ull << 30;
constexpr u64 footprint = 48 * M;
constexpr u64 input = 17 * M;  // the packed kernel inside the running image
constexpr u64 efi_map = 0x40000;

struct e820 {
  u64 base, length;
  u32 type;
};

struct efi_desc {
  u32 type;
  u64 start, pages, attribute;
};

struct heap_arena {
  alignas(16) u8 bytes[0x10000];
};

class Chooser : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    random_values.clear();
    random_draws = 0;
    arena = std::make_unique<heap_arena>();
    decompressor_heap = {};
    heap_set_arena(reinterpret_cast<u64>(arena->bytes), reinterpret_cast<u64>(arena->bytes + sizeof arena->bytes));
    block->header.unpack_footprint = u32(32 * M);
    fake::phys_add(0x400, 0x100);  // BIOS data area without an EBDA
    fake::phys_add(0xE0000, 0x20000);  // no RSDP there
  }
  void map(const std::vector<e820>& entries) {
    block->e820_range_count = u8(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
      block->e820_ranges[i] = {entries[i].base, entries[i].length, entries[i].type};
  }
  void efi(u32 signature, const std::vector<efi_desc>& descs, u32 descriptor_size = 48) {
    u8* p = fake::phys_add(efi_map, 0x1000);
    for (size_t i = 0; i < descs.size(); ++i) {
      u8* d = p + i * descriptor_size;
      std::memcpy(d, &descs[i].type, 4);
      std::memcpy(d + 8, &descs[i].start, 8);
      std::memcpy(d + 24, &descs[i].pages, 8);
      std::memcpy(d + 32, &descs[i].attribute, 8);
    }
    block->efi_system_info.fw_signature = signature;
    block->efi_system_info.memory_map_lo = u32(efi_map);
    block->efi_system_info.descriptor_size = descriptor_size;
    block->efi_system_info.memory_map_size = u32(descs.size() * descriptor_size);
  }
  // Runs the chooser from output address `out`; returns {physical, virtual}.
  std::pair<u64, u64> choose(u64 out = 16 * M, std::vector<u64> randoms = {0, 0}, u64 in = input) {
    random_values.assign(randoms.begin(), randoms.end());
    u64 output = out, virt = 16 * M;
    kaslr_select_addresses(in, &output, footprint, &virt);
    return {output, virt};
  }
  bool warned(const char* text) const { return warnings().find(text) != std::string::npos; }
  std::unique_ptr<heap_arena> arena;
};

TEST_F(Chooser, NokaslrTouchesNothing) {
  set_cmdline("quiet nokaslr");
  map({{0, 4 * G, 1}});
  EXPECT_EQ(choose(20 * M), (std::pair<u64, u64>{20 * M, 16 * M}));
  EXPECT_EQ(warnings(), "KASLR disabled: 'nokaslr' on cmdline.\n");
  EXPECT_EQ(block->header.load_mode_flags & hdr::load_randomized, 0);
  EXPECT_EQ(random_draws, 0);
}

TEST_F(Chooser, MissingCommandLineIsNotNokaslr) {
  map({{16 * M, G - 16 * M, 1}});
  // The image is excluded from the packed input (17M) to the end of its footprint (48M).
  EXPECT_EQ(choose(16 * M, {5, 480}), (std::pair<u64, u64>{58 * M, 976 * M}));
  EXPECT_NE(block->header.load_mode_flags & hdr::load_randomized, 0);
}

TEST_F(Chooser, UniformDrawOverTheRuns) {
  set_cmdline("root=/dev/sda");
  // The command line (0x20000) and the block lie low; the image is excluded from 17M to 48M.
  map({{0, 0x9FC00, 1}, {M, 15 * M, 1}, {112 * M, 64 * M, 2}, {48 * M, 64 * M, 1}, {G, G, 1}});
  // Runs: [48M, 112M) = 9 slots, [1G, 2G) = 489 slots.
  struct row {
    u64 r;
    u64 phys;
  } rows[] = {{0, 48 * M}, {8, 64 * M}, {9, G}, {9 + 488, 2 * G - footprint}, {9 + 489, 48 * M}};
  for (const auto& row : rows) {
    placement = {};
    EXPECT_EQ(choose(16 * M, {row.r, 0}).first, row.phys) << row.r;
  }
  EXPECT_EQ(placement.slot_total, 498u);
}

TEST_F(Chooser, ReservedEntryInsideUsableMemoryIsNeverChosen) {
  set_cmdline("root=/dev/sda");
  map({{16 * M, G - 16 * M, 1}, {100 * M, 2 * M, 2}});
  choose(16 * M);
  // The image keeps [17M, 48M); [48M, 100M) holds 3 slots, [102M, 1G) 438.
  ASSERT_EQ(placement.slot_run_count, 2u);
  EXPECT_EQ(placement.slot_runs[0].first_addr, 48 * M);
  EXPECT_EQ(placement.slot_runs[0].slot_count, 3u);
  EXPECT_EQ(placement.slot_runs[1].first_addr, 102 * M);
  EXPECT_EQ(placement.slot_runs[1].slot_count, 438u);
  for (u64 r = 0; r < placement.slot_total; ++r) {
    placement = {};
    const u64 phys = choose(16 * M, {r, 0}).first;
    EXPECT_TRUE(phys + footprint <= 100 * M || phys >= 102 * M) << std::hex << phys;
  }
}

TEST_F(Chooser, OverlapsOfEveryShapeAreTakenOut) {
  set_cmdline("root=/dev/sda");
  struct row {
    const char* name;
    std::vector<e820> map;
    std::vector<std::pair<u64, u64>> runs;  // {first address, slots}
  } rows[] = {
      {"reserved across the start", {{48 * M, 200 * M, 1}, {40 * M, 20 * M, 2}}, {{60 * M, 71}}},
      {"reserved across the end", {{48 * M, 200 * M, 1}, {200 * M, 100 * M, 4}}, {{48 * M, 53}}},
      {"two inside, listed in either order",
       {{48 * M, 400 * M, 1}, {300 * M, M, 3}, {100 * M, M, 2}},
       {{48 * M, 3}, {102 * M, 76}, {302 * M, 50}}},
      {"two overlapping each other inside",
       {{48 * M, 400 * M, 1}, {100 * M, 10 * M, 2}, {105 * M, 20 * M, 2}},
       {{48 * M, 3}, {126 * M, 138}}},
      {"reserved covering it whole", {{48 * M, 200 * M, 1}, {0, G, 2}}, {}},
      {"reserved to the top of the address space", {{48 * M, 200 * M, 1}, {148 * M, ~0ull, 2}},
       {{48 * M, 27}}},
  };
  for (const auto& r : rows) {
    placement = {};
    map(r.map);
    choose(16 * M);
    std::vector<std::pair<u64, u64>> runs;
    for (u32 i = 0; i < placement.slot_run_count; ++i)
      runs.push_back({placement.slot_runs[i].first_addr, placement.slot_runs[i].slot_count});
    EXPECT_EQ(runs, r.runs) << r.name;
  }
}

// Reserved entries that only touch or lie apart from usable ones change nothing: the slots are
// those of the usable entries alone.
TEST_F(Chooser, MapWithoutOverlapsGivesTheSlotsOfItsUsableEntries) {
  set_cmdline("root=/dev/sda");
  const std::vector<e820> maps[] = {
      {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0xF0000, 0x10000, 2}, {M, 255 * M, 1},
       {256 * M, 2 * M, 2}, {258 * M, 1790 * M, 1}, {0xFEC00000, 0x1000, 2}, {4 * G, 4 * G, 1}},
      {{4 * G, G, 1}, {100 * M, 20 * M, 3}, {48 * M, 52 * M, 1}, {120 * M, 400 * M, 1},
       {200 * M, 0, 2}, {5 * G, ~0ull - 5 * G, 2}},
  };
  for (const auto& m : maps) {
    std::vector<e820> usable;
    for (const auto& e : m)
      if (e.type == 1) usable.push_back(e);
    auto runs_of = [&](const std::vector<e820>& entries) {
      placement = {};
      map(entries);
      choose(16 * M);
      std::vector<std::pair<u64, u64>> runs;
      for (u32 i = 0; i < placement.slot_run_count; ++i)
        runs.push_back({placement.slot_runs[i].first_addr, placement.slot_runs[i].slot_count});
      return runs;
    };
    const auto expected = runs_of(usable);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(runs_of(m), expected);
  }
}

TEST_F(Chooser, OnlyTheEntriesTheBlockHolds) {
  set_cmdline("root=/dev/sda");
  map({{0, 0x9FC00, 1}});
  block->e820_range_count = 255;
  // What would be entry 128 lies in the bytes after the table.
  const address_range_descriptor beyond = {G, G, 1};
  std::memcpy(reinterpret_cast<u8*>(block) + 0x2D0 + 128 * 20, &beyond, sizeof beyond);
  EXPECT_EQ(choose(16 * M).first, 16 * M);
  EXPECT_TRUE(warned("Physical KASLR disabled: no suitable memory region!"));
}

TEST_F(Chooser, NoRegionAboveTheMinimum) {
  set_cmdline("root=/dev/sda");
  map({{0, 0x9FC00, 1}, {M, 15 * M, 1}});
  auto [phys, virt] = choose(16 * M, {123});
  EXPECT_EQ(phys, 16 * M);
  EXPECT_EQ(virt, 16 * M + (123 % 481) * 2 * M);
  EXPECT_EQ(warnings(), "Invalid physical address chosen!\nPhysical KASLR disabled: no suitable memory region!\n");
  EXPECT_EQ(random_draws, 1);  // no draw for an empty slot table
  EXPECT_NE(block->header.load_mode_flags & hdr::load_randomized, 0);
}

TEST_F(Chooser, MemoryLimitBelowTheFootprint) {
  set_cmdline("mem=40M");
  map({{M, 4 * G, 1}});
  EXPECT_EQ(choose(16 * M).first, 16 * M);
  EXPECT_EQ(warnings(), "Physical KASLR disabled: no suitable memory region!\n");
}

TEST_F(Chooser, MemoryLimitBoundsAreInclusive) {
  // A slot ending exactly at the limit is chosen; a limit of exactly minimum + footprint still
  // walks memory (there the packed input and its footprint end at the limit, out of the way).
  struct row {
    const char* line;
    u64 input, unpack_footprint, r;
    u64 phys;
  } rows[] = {
      {"mem=112M", input, 32 * M, 8, 64 * M},  // [64M, 112M): the ninth slot
      {"mem=64M", 64 * M, 48 * M, 0, 16 * M},
  };
  for (const auto& r : rows) {
    placement = {};
    placement_test::console_text().clear();
    set_cmdline(r.line, 0x30000 + 0x100 * (&r - rows));
    block->header.unpack_footprint = u32(r.unpack_footprint);
    map({{16 * M, G - 16 * M, 1}});
    EXPECT_EQ(choose(16 * M, {r.r, 0}, r.input).first, r.phys) << r.line;
    EXPECT_EQ(warnings(), "") << r.line;
    EXPECT_EQ(placement.slot_run_count, 1u) << r.line;
  }
}

TEST_F(Chooser, TooManyOptionSpans) {
  set_cmdline("memmap=1M$2G,1M$3G,1M$4G,1M$5G,1M$6G");
  map({{M, 4 * G, 1}});
  EXPECT_EQ(choose(16 * M).first, 16 * M);
  EXPECT_EQ(warnings(), "Physical KASLR disabled: no suitable memory region!\n");
  EXPECT_EQ(placement.slot_run_count, 0u);
}

TEST_F(Chooser, MinimumFollowsTheOutputAddress) {
  set_cmdline("root=/dev/sda");
  map({{M, 8 * G, 1}});
  // Loaded at 3 GiB, the kernel may still go as low as 512 MiB, never lower.
  EXPECT_EQ(choose(3 * G, {0, 0}, 3 * G + M).first, 512 * M);
}

TEST_F(Chooser, FiveLevelPagingRaisesTheLimit) {
  set_cmdline("root=/dev/sda");
  map({{1ull << 46, G, 1}});
  EXPECT_EQ(choose(16 * M).first, 16 * M);
  placement = {};
  paging_5level_active = 1;
  EXPECT_EQ(choose(16 * M).first, 1ull << 46);
}

TEST_F(Chooser, EfiMapConventionalOnly) {
  set_cmdline("root=/dev/sda");
  map({{0, 8 * G, 1}});  // ignored when the block says EFI
  efi(efi_signature_64, {{4, 16 * M, 0x10000, 0}, {7, G, 0x8000, 0}, {7, 2 * G, 0x8000, 0x40000}});
  EXPECT_EQ(choose(16 * M, {0, 0}).first, G);
  EXPECT_EQ(placement.slot_total, ((128 * M - footprint) >> 21) + 1);  // soft-reserved left out
}

TEST_F(Chooser, EfiMirrorModeUsesReliableMemoryOnly) {
  set_cmdline("root=/dev/sda");
  efi(efi_signature_32,
      {{7, 64 * M, 0x8000, 0}, {0, 0, 1, 0x10000}, {7, 2 * G, 0x8000, 0x10000}, {7, 3 * G, 0x8000, 0x50000}});
  EXPECT_EQ(choose(16 * M, {0, 0}).first, 2 * G);
  EXPECT_EQ(placement.slot_run_count, 1u);
}

TEST_F(Chooser, EfiMirrorBitOnTheFirstDescriptorCounts) {
  set_cmdline("root=/dev/sda");
  efi(efi_signature_64, {{7, 2 * G, 0x8000, 0x10000}, {7, 64 * M, 0x8000, 0}});
  EXPECT_EQ(choose(16 * M, {0, 0}).first, 2 * G);
  EXPECT_EQ(placement.slot_run_count, 1u);
}

TEST_F(Chooser, EfiDescriptorSizeTooSmall) {
  set_cmdline("root=/dev/sda");
  for (u32 size : {0u, 24u}) {
    placement = {};
    placement_test::console_text().clear();
    fake::physmem().regions.erase(
        std::remove_if(fake::physmem().regions.begin(), fake::physmem().regions.end(),
                       [](const fake::phys_region& r) { return r.base == efi_map; }),
        fake::physmem().regions.end());
    efi(efi_signature_64, {{7, G, 0x8000, 0}}, 48);
    block->efi_system_info.descriptor_size = size;
    EXPECT_EQ(choose(16 * M).first, 16 * M) << size;
    EXPECT_TRUE(warned("Physical KASLR disabled")) << size;
  }
}

TEST_F(Chooser, ExcludedSpansOfTheBoot) {
  // Initrd at 200M (40M), command line at 0x20000; the image from 17M to output + 32M.
  set_cmdline("root=/dev/sda");
  block->header.initrd_addr_lo = u32(200 * M);
  block->header.initrd_size_lo = u32(40 * M);
  map({{16 * M, 400 * M - 16 * M, 1}});
  choose(16 * M);
  ASSERT_EQ(placement.slot_run_count, 2u);
  EXPECT_EQ(placement.slot_runs[0].first_addr, 48 * M);
  EXPECT_EQ(placement.slot_runs[1].first_addr, 240 * M);
  EXPECT_EQ(placement.excluded_spans[2].base, 0x20000u);
  EXPECT_EQ(placement.excluded_spans[2].length, 14u);
  EXPECT_EQ(placement.excluded_spans[3].base, reinterpret_cast<u64>(block));
}

TEST_F(Chooser, VirtualWindow) {
  set_cmdline("root=/dev/sda");
  map({});
  EXPECT_EQ(choose(16 * M, {480}).second, 976 * M);
  placement = {};
  EXPECT_EQ(choose(16 * M, {481}).second, 16 * M);
}

}  // namespace
