/*
 * Runs the option scan on literal command lines and compares the resulting placement state with
 * expected values. The Options fixture adds a heap arena and a starting limit to the shared
 * placement fixture, because the scan copies the line to the heap and can only lower the limit. A
 * table covers the option grammar, and separate tests cover the repeated page size warning, the
 * length cut and a failed allocation.
 */
#include <memory>
#include <string>
#include <vector>

#include "image/placement/placement_test_support.h"
// After the test headers: it brings the image's malloc and free into scope.
#include "image/arch/physmem.h"
#include "image/decompressor/heap.h"

// Comparing vectors of spans needs this operator; it stands outside the unnamed namespace so that
// lookup from inside the standard library can find it.
inline bool operator==(const mem_span& a, const mem_span& b) { return a.base == b.base && a.length == b.length; }

namespace {

using placement_test::Fixture;

constexpr u64 limit_4level = 1ull << 46;
constexpr u64 M = 1ull << 20;
constexpr u64 G = 1ull << 30;

struct heap_arena {
  alignas(16) u8 bytes[0x10000];
};

class Options : public Fixture {
 protected:
  void SetUp() override {
    // Must come first: it resets placement, which would wipe a limit set earlier.
    Fixture::SetUp();
    arena = std::make_unique<heap_arena>();
    decompressor_heap = {};
    heap_set_arena(reinterpret_cast<u64>(arena->bytes), reinterpret_cast<u64>(arena->bytes + sizeof arena->bytes));
    placement.mem_limit = limit_4level;
  }
  void scan(const std::string& line) {
    set_cmdline(line);
    scan_placement_options();
  }
  // Copies out only the counted entries, so a span stored without raising the count would not show
  // here.
  std::vector<mem_span> option_spans() const {
    return {placement.excluded_spans + first_option_span,
            placement.excluded_spans + first_option_span + placement.option_span_count};
  }
  std::unique_ptr<heap_arena> arena;
};

struct option_row {
  const char* line;
  u64 mem_limit;
  std::vector<mem_span> spans;
  bool overflow;
  u64 gib_pages;
};

TEST_F(Options, Table) {
  const u64 L = limit_4level;
  // L as the expected limit means that it was left alone. A start of 0 turns a span into a limit,
  // so 1G$0 gives G. mem=3G mem=4G stays at 3G because 4G is not lower. hugepages=4 ahead of
  // hugepagesz=1G counts for nothing, as the size must already be selected. With four spans
  // stored, even a junk item sets the overflow flag, because the capacity is checked before the
  // item is parsed.
  const option_row rows[] = {
      {"", L, {}, false, 0},
      {"memmap=64M$0x40000000", L, {{0x40000000, 64 * M}}, false, 0},
      {"memmap=64M#1G", L, {{G, 64 * M}}, false, 0},
      {"memmap=64M!1G", L, {{G, 64 * M}}, false, 0},
      {"memmap=2G", 2 * G, {}, false, 0},
      {"memmap=1G$0", G, {}, false, 0},
      {"memmap=0", L, {}, false, 0},
      {"memmap=4G@1G", L, {}, false, 0},
      {"memmap=exactmap,640K@0,1M$2G", L, {}, false, 0},
      {"memmap=1M$2G,exactmap,1M$3G", L, {{2 * G, M}}, false, 0},
      {"memmap=junk,1M$2G", L, {}, false, 0},
      {"efi_fake_mem=2G@4G:0x40000", L, {{4 * G, 2 * G}}, false, 0},
      {"efi_fake_mem=2G@4G:0x10000", L, {}, false, 0},
      {"efi_fake_mem=2G@4G", L, {}, false, 0},
      {"efi_fake_mem=2G@4G=0x40000", L, {}, false, 0},  // the attribute needs its ":"
      {"efi_fake_mem=2G@4G:0x4zz", L, {}, false, 0},
      {"efi_fake_mem=2G@0:0x40000", 2 * G, {}, false, 0},
      {"memmap=1M$2G,1M$3G,1M$4G,1M$5G,1M$6G", L,
       {{2 * G, M}, {3 * G, M}, {4 * G, M}, {5 * G, M}}, true, 0},
      {"memmap=1M$2G,1M$3G,1M$4G,1M$5G memmap=1M$6G", L,
       {{2 * G, M}, {3 * G, M}, {4 * G, M}, {5 * G, M}}, true, 0},
      {"memmap=1M$2G,1M$3G,1M$4G,1M$5G efi_fake_mem=junk", L,
       {{2 * G, M}, {3 * G, M}, {4 * G, M}, {5 * G, M}}, true, 0},
      {"memmap=1M$2G,1M$3G,1M$4G,1M$5G", L, {{2 * G, M}, {3 * G, M}, {4 * G, M}, {5 * G, M}}, false, 0},
      {"mem=nopentium", L, {}, false, 0},
      {"mem=3G mem=4G", 3 * G, {}, false, 0},
      {"mem=foo memmap=1M$2G", L, {}, false, 0},
      {"mem=0 memmap=1M$2G mem=1G", L, {}, false, 0},
      {"hugepagesz=1G hugepages=4", L, {}, false, 4},
      {"hugepages=4 hugepagesz=1G", L, {}, false, 0},
      {"hugepagesz=1G hugepagesz=2M hugepages=8", L, {}, false, 0},
      {"hugepagesz=1G hugepages=4 hugepagesz=2M", L, {}, false, 4},
      {"hugepagesz=1G hugepages=0x10 hugepages=3", L, {}, false, 3},
      {"hugepagesz=1G default_hugepagesz=2M hugepages=2", L, {}, false, 2},
      {"-- memmap=1M$2G", L, {}, false, 0},
      {"mem memmap hugepagesz memmap=1M$2G", L, {{2 * G, M}}, false, 0},
      {"  \"memmap=1M$2G\" Mem=1G", L, {{2 * G, M}}, false, 0},
  };
  for (const auto& r : rows) {
    // Each row starts from a fresh state; otherwise spans and a lowered limit would carry over
    // into the next row.
    SetUp();
    scan(r.line);
    EXPECT_EQ(placement.mem_limit, r.mem_limit) << r.line;
    EXPECT_EQ(option_spans(), r.spans) << r.line;
    EXPECT_EQ(placement.option_span_overflow, r.overflow) << r.line;
    EXPECT_EQ(placement.gib_pages_to_keep, r.gib_pages) << r.line;
    EXPECT_EQ(decompressor_heap.live_count, 0) << r.line << ": the copy is freed";
    TearDown();
  }
}

TEST_F(Options, RepeatedGigabytePageSizeWarnsOnce) {
  scan("hugepagesz=1G hugepagesz=1G hugepages=1");
  const std::string w = warnings();
  const std::string text = "Repeatedly set hugeTLB page size of 1G!";
  // Has to stop the test on failure: with no match, npos + 1 wraps to 0 and the next check would
  // pass for a warning that was never printed.
  ASSERT_NE(w.find(text), std::string::npos);
  EXPECT_EQ(w.find(text, w.find(text) + 1), std::string::npos);
  EXPECT_EQ(placement.gib_pages_to_keep, 1u);
}

TEST_F(Options, TheLineIsNotWrittenAndLongLinesAreCut) {
  // The first option and its blank take 13 characters, so the second option starts at offset 3014,
  // beyond the 2047 that are copied. The cut run of x is a word without a value and changes
  // nothing.
  std::string line = "memmap=1M$2G " + std::string(3000, 'x') + " memmap=1M$3G";
  set_cmdline(line);
  scan_placement_options();
  EXPECT_EQ(option_spans(), (std::vector<mem_span>{{2 * G, M}}));  // the second lies past 2047
  // 0x20000 is the default address in set_cmdline. The scan cuts up its own copy, so the text here
  // must still be whole.
  const char* in_memory = reinterpret_cast<const char*>(arch_phys_ptr(0x20000, line.size() + 1));
  EXPECT_EQ(std::string(in_memory), line);
}

TEST_F(Options, NoHeapIsFatal) {
  // Drops the arena that SetUp installed, so the allocation fails before a token is read; the
  // fixture's halt hook turns the fatal error into an exception.
  decompressor_heap = {};  // no arena
  set_cmdline("memmap=1M$2G");
  EXPECT_THROW(scan_placement_options(), placement_test::halted);
  EXPECT_NE(warnings().find("Failed to allocate space for tmp_cmdline"), std::string::npos);
}

}  // namespace
