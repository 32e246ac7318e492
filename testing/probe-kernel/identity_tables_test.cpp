#include "testing/probe-kernel/identity_tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace probe {
namespace {

constexpr u64 mib2 = 1ull << 21, gib = 1ull << 30;

// Host tables: a table page's "physical" address is its host address.
struct host_tree {
  alignas(4096) u64 top[512] = {};
  std::vector<u64> storage;
  identity_tables t;

  host_tree(usize pages, bool gib_pages) : storage((pages + 1) * 512, 0) {
    auto* first = reinterpret_cast<u64(*)[512]>((reinterpret_cast<u64>(storage.data()) + 4095) & ~u64{4095});
    t = {top, first, pages, 0, gib_pages, 0, true, 0};
  }

  // The page size of the leaf mapping a (0 when unmapped).
  u64 leaf(u64 a) const {
    const u64 e4 = top[a >> 39 & 511];
    if (!(e4 & 1)) return 0;
    const u64 e3 = reinterpret_cast<const u64*>(e4 & ~0xFFFull)[a >> 30 & 511];
    if (!(e3 & 1)) return 0;
    if (e3 & 0x80) return (e3 & ~0xFFFull & ~(gib - 1)) == (a & ~(gib - 1)) ? gib : 1;
    const u64 e2 = reinterpret_cast<const u64*>(e3 & ~0xFFFull)[a >> 21 & 511];
    if (!(e2 & 1)) return 0;
    return (e2 & ~0xFFFull & ~(mib2 - 1)) == (a & ~(mib2 - 1)) && (e2 & 0x80) ? mib2 : 1;
  }
};

struct span {
  u64 base, len;
};
struct leaf_at {
  u64 addr, size;  // size 0: unmapped; 1 would mean a wrong address
};

struct map_case {
  const char* name;
  bool gib_pages;
  usize pool_pages;
  std::vector<span> spans;
  bool complete;
  u64 end;
  usize pool_used;
  std::vector<leaf_at> leaves;
};

TEST(ProbeIdentityTables, MapsSpansWithTheLargestPagesThatFit) {
  const map_case cases[] = {
      {"low 4 GiB in 1 GiB pages", true, 8, {{0, 4 * gib}}, true, 4 * gib, 1,
       {{0, gib}, {3 * gib + 5, gib}, {4 * gib, 0}}},
      {"low 4 GiB in 2 MiB pages", false, 8, {{0, 4 * gib}}, true, 4 * gib, 5,
       {{0, mib2}, {4 * gib - 1, mib2}, {4 * gib, 0}}},
      // The unaligned head and tail take 2 MiB pages, the whole GiB between one page.
      {"a span across GiB boundaries", true, 8, {{gib - mib2 + 0x1000, gib + 2 * mib2}}, true,
       2 * gib + 2 * mib2, 3,
       {{gib - 2 * mib2, 0}, {gib - mib2, mib2}, {gib, gib}, {2 * gib + mib2, mib2}, {2 * gib + 2 * mib2, 0}}},
      // A span that holds no whole GiB stays in 2 MiB pages even where it crosses one.
      {"no whole GiB", true, 8, {{gib - mib2, 2 * mib2}}, true, gib + mib2, 3,
       {{gib - mib2, mib2}, {gib, mib2}, {gib + mib2, 0}}},
      // Past 512 GiB a second PDPT; above 1 TiB a third.
      {"RAM past a hole below 1 TiB", true, 8, {{0, 3 * gib}, {1024 * gib, 1021 * gib}}, true,
       2045 * gib, 3, {{2 * gib, gib}, {1024 * gib, gib}, {2044 * gib + 7, gib}, {1000 * gib, 0}}},
      // A GiB with a directory already in it keeps it and gets 2 MiB pages.
      {"a directory already there", true, 8, {{5 * gib, mib2}, {4 * gib, 3 * gib}}, true, 7 * gib, 2,
       {{4 * gib, gib}, {5 * gib, mib2}, {5 * gib + 600 * mib2 / 2, mib2}, {6 * gib, gib}}},
      {"an empty span", true, 8, {{0x1000, 0}}, true, 0, 0, {{0, 0}}},
      {"beyond the 4-level reach", true, 8, {{(1ull << 47) - gib, 2 * gib}}, false, 1ull << 47, 1,
       {{(1ull << 47) - 1, gib}}},
      {"a span that wraps", true, 8, {{~0ull - 0x1000, 0x2000}}, false, 0, 0, {}},
      // Out of table pages: what fits is mapped and the map says it is not whole.
      {"the pool runs out", false, 3, {{0, 4 * gib}}, false, 2 * gib, 3,
       {{2 * gib - 1, mib2}, {2 * gib, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_tree h(c.pool_pages, c.gib_pages);
    for (const auto& s : c.spans) h.t.map(s.base, s.len);
    EXPECT_EQ(h.t.complete, c.complete);
    EXPECT_EQ(h.t.end, c.end);
    EXPECT_EQ(h.t.pool_used, c.pool_used);
    for (const auto& l : c.leaves) {
      EXPECT_EQ(h.leaf(l.addr), l.size) << std::hex << l.addr;
      EXPECT_EQ(h.t.mapped(l.addr, 1), l.size != 0) << std::hex << l.addr;
    }
  }
}

TEST(ProbeIdentityTables, MappedAsksForEveryByte) {
  host_tree h(8, false);
  h.t.map(0x200000, 0x200000);
  h.t.map(0x600000, 0x200000);
  EXPECT_TRUE(h.t.mapped(0x200000, 0x200000));
  EXPECT_TRUE(h.t.mapped(0x3FFFFF, 1));
  EXPECT_TRUE(h.t.mapped(0x300000, 0));  // no length: the byte at the address
  EXPECT_FALSE(h.t.mapped(0x200000, 0x200001));  // into the hole between the spans
  EXPECT_FALSE(h.t.mapped(0x300000, 0x400000));
  EXPECT_FALSE(h.t.mapped(~0ull - 8, 16));
  EXPECT_FALSE(h.t.mapped(1ull << 47, 1));
}

}  // namespace
}  // namespace probe
