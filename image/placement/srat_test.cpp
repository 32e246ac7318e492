#include <cstring>
#include <string>
#include <vector>

#include "image/placement/placement_test_support.h"
#include "image/placement/rsdp.h"

namespace {

using placement_test::Fixture;

constexpr u64 rsdp_at = 0x50000;
constexpr u64 rsdt_at = 0x51000;
constexpr u64 xsdt_at = 0x52000;
constexpr u64 srat_at = 0x60000;       // reached through the XSDT
constexpr u64 srat_rsdt_at = 0x70000;  // reached through the RSDT
constexpr u64 other_at = 0x58000;

template <typename T>
void put(u8* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

struct affinity {
  u64 base, length;
  u32 flags;
  u8 type = 1;
  u8 entry_len = 40;
};

class Srat : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    rsdp = fake::phys_add(rsdp_at, 36);
    std::memcpy(rsdp, "RSD PTR ", 8);
    rsdp[15] = 2;
    put<u32>(rsdp + 16, u32(rsdt_at));
    put<u64>(rsdp + 24, xsdt_at);
    // Each root table lists an unrelated table, a zero entry, then its SRAT.
    u8* rsdt = fake::phys_add(rsdt_at, 0x100);
    std::memcpy(rsdt, "RSDT", 4);
    put<u32>(rsdt + 4, 36 + 3 * 4);
    put<u32>(rsdt + 36, u32(other_at));
    put<u32>(rsdt + 44, u32(srat_rsdt_at));
    xsdt = fake::phys_add(xsdt_at, 0x100);
    std::memcpy(xsdt, "XSDT", 4);
    put<u32>(xsdt + 4, 36 + 3 * 8);
    put<u64>(xsdt + 36, other_at);
    put<u64>(xsdt + 52, srat_at);
    std::memcpy(fake::phys_add(other_at, 0x100), "APIC", 4);
    block->rsdp_location = rsdp_at;
    srat(srat_rsdt_at, {{0x100000, 0x1000, 0}});
    srat(srat_at, {{0x100000, 0x1000, 0}, {0x300000, 0x1000, 0}});
  }
  // Replaces any table at the same address; `trailing` zero bytes end it.
  void srat(u64 at, const std::vector<affinity>& entries, usize size = 0x10000, u32 trailing = 0) {
    auto& regions = fake::physmem().regions;
    for (auto it = regions.begin(); it != regions.end(); ++it)
      if (it->base == at) {
        regions.erase(it);
        break;
      }
    u8* t = fake::phys_add(at, size);
    std::memcpy(t, "SRAT", 4);
    u64 p = 48;
    for (const auto& e : entries) {
      t[p] = e.type;
      t[p + 1] = e.entry_len;
      if (e.type == 1 && e.entry_len >= 32) {
        put<u64>(t + p + 8, e.base);
        put<u64>(t + p + 16, e.length);
        put<u32>(t + p + 28, e.flags);
      }
      p += e.entry_len ? e.entry_len : 8;  // room after a zero length, so the scan reaches it
    }
    put<u32>(t + 4, u32(p + trailing));
  }
  std::vector<std::pair<u64, u64>> spans(int n) const {
    std::vector<std::pair<u64, u64>> out;
    for (int i = 0; i < n; ++i) out.push_back({placement.immovable_spans[i].base, placement.immovable_spans[i].length});
    return out;
  }
  u8* rsdp;
  u8* xsdt;
};

TEST_F(Srat, ImmovableRangesOnly) {
  srat(srat_at, {{0, 0xA0000, 0},
                 {0x100000, 0x7FF00000, 0},
                 {0x100000000, 0x100000000, 2},  // hot-pluggable
                 {0x200000000, 0, 0},            // empty
                 {0, 0, 0, 0, 16},               // a processor entry, stepped over by its length
                 {0x300000000, 0x1000, 1}});
  const int n = srat_immovable_spans();
  EXPECT_EQ(spans(n), (std::vector<std::pair<u64, u64>>{{0, 0xA0000}, {0x100000, 0x7FF00000}, {0x300000000, 0x1000}}));
}

TEST_F(Srat, RootTableChoice) {
  srat(srat_at, {{0x200000, 0x1000, 0}, {0x400000, 0x1000, 0}});
  struct row {
    const char* line;
    u8 revision;
    int expected;  // spans: 2 from the XSDT's SRAT, 1 from the RSDT's
  } rows[] = {
      {"", 2, 2},
      {"acpi=rsdt", 2, 1},
      {"acpi=rsdtx", 2, 2},
      {"", 1, 1},  // an XSDT address is ignored below revision 2
      {"acpi=off", 2, 0},
      {"acpi=offline", 2, 2},
  };
  for (const auto& r : rows) {
    placement = {};
    rsdp[15] = r.revision;
    if (*r.line) set_cmdline(r.line, 0x30000 + 0x100 * (&r - rows));
    else block->header.cmdline_addr_lo = 0;
    EXPECT_EQ(srat_immovable_spans(), r.expected) << r.line << " rev " << int(r.revision);
  }
}

TEST_F(Srat, RsdpFromTheCommandLine) {
  // A second RSDP whose XSDT has no SRAT at all.
  u8* alt = fake::phys_add(0x90000, 36);
  std::memcpy(alt, rsdp, 36);
  put<u32>(alt + 16, 0);
  put<u64>(alt + 24, other_at);
  struct row {
    const char* line;
    int expected;
    bool warning;
  } rows[] = {
      {"acpi_rsdp=0x90000", 0, false},
      {"acpi_rsdp=000000000000000090000", 2, true},  // 21 characters: the block's RSDP
      {"acpi_rsdp=0x0000000000090000", 0, false},  // 18 characters: parsed
      {"acpi_rsdp=0x00000000000090000", 2, true},  // 19: too long
      {"acpi_rsdp=zz", 2, false},
      {"acpi_rsdp=0", 2, false},
  };
  for (const auto& r : rows) {
    placement = {};
    placement_test::console_text().clear();
    set_cmdline(r.line, 0x30000 + 0x100 * (&r - rows));
    EXPECT_EQ(srat_immovable_spans(), r.expected) << r.line;
    EXPECT_EQ(warnings().find("acpi_rsdp= value too long; ignoring") != std::string::npos, r.warning) << r.line;
  }
}

TEST_F(Srat, GivesUp) {
  struct row {
    const char* name;
    std::vector<affinity> entries;
  } rows[] = {
      {"zero-length subtable", {{0x200000, 0x1000, 0}, {0, 0, 0, 2, 0}}},
      {"affinity entry too short for its fields", {{0x200000, 0x1000, 0}, {0x400000, 0x1000, 0, 1, 24}}},
  };
  u64 at = 0x100000;
  for (const auto& r : rows) {
    placement = {};
    srat(at, r.entries);
    put<u64>(xsdt + 52, at);  // the XSDT's SRAT entry
    at += 0x10000;
    EXPECT_EQ(srat_immovable_spans(), 0) << r.name;
  }
}

// A subtable needs more than its two header bytes before the end: two zero bytes there are not a
// zero-length subtable, three are.
TEST_F(Srat, ZeroBytesAtTheEnd) {
  for (u32 trailing : {2u, 3u}) {
    placement = {};
    srat(srat_at, {{0x200000, 0x1000, 0}}, 0x10000, trailing);
    EXPECT_EQ(srat_immovable_spans(), trailing == 2 ? 1 : 0) << trailing;
  }
}

TEST_F(Srat, TooManyRangesMeansNoFilter) {
  std::vector<affinity> many;
  for (u64 i = 0; i < 2048; ++i) many.push_back({i << 21, 1 << 20, 0});
  srat(0x200000, many, 48 + 40 * 2048);
  put<u64>(xsdt + 52, 0x200000);
  EXPECT_EQ(srat_immovable_spans(), 0);
  placement = {};
  many.pop_back();
  srat(0x300000, many, 48 + 40 * 2048);
  put<u64>(xsdt + 52, 0x300000);
  EXPECT_EQ(srat_immovable_spans(), 2047);
}

TEST_F(Srat, NoRsdpOrNoSrat) {
  block->rsdp_location = 0;
  EXPECT_EQ(srat_immovable_spans(), 0);
  block->rsdp_location = rsdp_at;
  put<u64>(xsdt + 52, 0);  // XSDT without its SRAT
  EXPECT_EQ(srat_immovable_spans(), 0);
  put<u32>(xsdt + 4, 36 + 7);  // shorter than one entry
  EXPECT_EQ(srat_immovable_spans(), 0);
}

}  // namespace
