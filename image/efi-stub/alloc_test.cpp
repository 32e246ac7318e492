#include "image/efi-stub/alloc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/options.h"
#include "testing/fakes/fake_firmware_widths.h"

namespace {

using fake_efi::descriptor;
using fake_efi::service;

// The sizes mirror a placement: a 48 MiB image on 2 MiB boundaries, so a range of exactly 48 MiB
// has one slot if it starts aligned and none otherwise.
constexpr u64 mib = 1 << 20;
constexpr u64 kernel = 48 * mib;
constexpr u64 page = 4096;

struct Alloc : fake_efi::in_both_widths {
  void SetUp() override {
    in_both_widths::SetUp();
    fake_efi::make();
    // A global outside the fake firmware, which SlotEdgeCases sets to 1, so it has to be put back
    // for each test.
    stub_opt_nosoftreserve = 0;
  }
  fake_efi::firmware& fw() { return fake_efi::fw(); }

  // The address random_physical_alloc asked the firmware for, or 0 when it asked for none.
  u64 place(u32 random, u64 max = ~0ull, u64 size = kernel) {
    u64 got = 0;
    // Counting from here lets a test call place() repeatedly on one firmware. No new request means
    // that no slot was found.
    const size_t before = fw().page_requests.size();
    const efi_status s = random_physical_alloc(size, 2 * mib, &got, random, efi::loader_code,
                                               16 * mib, max);
    EXPECT_TRUE(fw().live_pools.empty()) << "the map copy is released";
    if (fw().page_requests.size() == before) {
      // 0 can stand for "no slot" because the minimum of 16 MiB rules it out as an address.
      EXPECT_EQ(s, efi::not_found);
      return 0;
    }
    const auto& r = fw().page_requests.back();
    EXPECT_EQ(r.kind, efi::allocate_address);
    EXPECT_EQ(r.memory_type, efi::loader_code);
    EXPECT_EQ(r.pages, (size + page - 1) / page);
    EXPECT_EQ(s, efi::success);
    EXPECT_EQ(got, r.address);
    return r.address;
  }
};

// The random number is scaled to an index by (slots * random) >> 32. For 128 MiB at 0, starts run
// from 16 to 80 MiB, which makes 33 slots; 0xFFFFFFFF gives index 32, and 16 + 32 * 2 is 80 MiB.
// With a more reliable range in the map the count covers just such ranges: 64 MiB there has 9
// slots, and the last starts 16 MiB in.
TEST_P(Alloc, SlotEdgeCases) {
  struct row {
    const char* what;
    std::vector<efi_memory_descriptor> map;
    u32 random;
    u64 want;  // 0: no slot
  };
  const row rows[] = {
      {"exactly one slot", {descriptor(7, 64 * mib, kernel / page)}, 0xFFFFFFFF, 64 * mib},
      {"4 KiB past a boundary: none", {descriptor(7, 64 * mib + page, kernel / page)}, 0, 0},
      {"straddles the minimum", {descriptor(7, 0, 128 * mib / page)}, 0, 16 * mib},
      {"last slot", {descriptor(7, 0, 128 * mib / page)}, 0xFFFFFFFF, 80 * mib},
      {"loader data is not free", {descriptor(2, 64 * mib, kernel / page)}, 0, 0},
      {"hot-pluggable", {descriptor(7, 64 * mib, kernel / page, efi::memory_hot_pluggable)}, 0, 0},
      {"specific purpose", {descriptor(7, 64 * mib, kernel / page, efi::memory_sp)}, 0, 0},
      {"empty descriptor at 0 does not wrap", {descriptor(7, 0, 0)}, 0x80000000, 0},
      {"descriptor beyond the address space",
       {descriptor(7, 0xFFFFFFFFFFE00000ull, 0x100000)}, 0x80000000, 0},
      {"more reliable wins",
       {descriptor(7, 0, 4096 * mib / page), descriptor(7, 8192 * mib, kernel / page, efi::memory_more_reliable)},
       0, 8192 * mib},
      // The random number spans the mirrored slots only: the last of them, not past them.
      {"more reliable, last slot",
       {descriptor(7, 0, 4096 * mib / page),
        descriptor(7, 8192 * mib, 64 * mib / page, efi::memory_more_reliable)},
       0xFFFFFFFF, 8192 * mib + 16 * mib},
  };
  for (const auto& r : rows) {
    fake_efi::make().map = r.map;
    EXPECT_EQ(place(r.random), r.want) << r.what;
  }
  // The same map was refused in the table above; only the option differs.
  fake_efi::make().map = {descriptor(7, 64 * mib, kernel / page, efi::memory_sp)};
  stub_opt_nosoftreserve = 1;
  EXPECT_EQ(place(0), 64 * mib) << "soft reservation not honoured";
}

// The maximum is the last byte the image may occupy, not its last start. Below 4 GiB the highest
// start is 4048 MiB, and from there 48 MiB end exactly at 0xFFFFFFFF.
TEST_P(Alloc, AboveTheMaximumNothingCounts) {
  fw().map = {descriptor(7, 4096 * mib, 1024 * mib / page)};
  EXPECT_EQ(place(0, 0xFFFFFFFF), 0u);
  fw().map = {descriptor(7, 0, 8192 * mib / page)};
  for (u32 r : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    const u64 a = place(r, 0xFFFFFFFF);
    EXPECT_LE(a + kernel - 1, 0xFFFFFFFFu);
  }
}

// Over random maps: every choice is aligned, inside one usable descriptor, within the bounds,
// and random 0 takes the first slot in map order.
TEST_P(Alloc, ChoiceIsAlwaysAUsableAlignedSlot) {
  // The fixed seed gives the same maps on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    auto& f = fake_efi::make();
    u64 at = (rng() % 64) * page;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) {
      const u32 type = rng() % 3 == 0 ? 4 : 7;
      // A quarter of the descriptors are empty, which must add no slots.
      const u64 pages = rng() % 4 == 0 ? 0 : 1 + rng() % (96 * mib / page);
      const u64 attr = rng() % 8 == 0 ? efi::memory_hot_pluggable : 0;
      f.map.push_back(descriptor(type, at, pages, attr));
      // A gap of 0 to 2 pages follows each descriptor. Without a gap two usable ones touch, and a
      // slot must still lie inside one of them.
      at += pages * page + (rng() % 3) * page;
    }
    const u64 max = rng() % 2 ? ~0ull : 16 * mib + rng() % (512 * mib);
    const u64 a = place(static_cast<u32>(rng()), max);
    const u64 first = place(0, max);
    // Whether a slot exists depends on the map and the maximum, not on the random number, so both
    // calls must agree.
    if (!a) {
      EXPECT_EQ(first, 0u);
      continue;
    }
    EXPECT_EQ(a % (2 * mib), 0u);
    EXPECT_GE(a, 16 * mib);
    EXPECT_LE(a + kernel - 1, max);
    bool inside = false;
    u64 lowest = ~0ull;
    for (const auto& d : f.map) {
      if (d.type != 7 || d.attribute) continue;
      const u64 end = d.physical_start + d.number_of_pages * page;
      if (a >= d.physical_start && a + kernel <= end) inside = true;
      // Recomputes the first slot without the code under test: raise the start to the minimum,
      // round up to 2 MiB, then see whether the image fits the descriptor and the maximum. Only
      // the first hit is kept.
      u64 s = std::max<u64>(d.physical_start, 16 * mib);
      s = (s + 2 * mib - 1) & ~(2 * mib - 1);
      if (s + kernel <= end && s + kernel - 1 <= max && lowest == ~0ull) lowest = s;
    }
    EXPECT_TRUE(inside) << std::hex << a;
    EXPECT_EQ(first, lowest) << "random 0 takes the first slot in map order";
  }
}

// Firmware that grants pages past the limit it was given: they go back, with a message, and the
// caller hears there were none to be had below it.
TEST_P(Alloc, PagesPastTheLimitGoBack) {
  using fake_efi::arg;
  u64 answer = 0;
  auto grant = [&](fake_efi::firmware& f) {
    f.set_boot_service(0x28, 0x20, {arg::n, arg::n, arg::n, arg::p},
                       [&](const fake_efi::args& a) -> efi_status {
                         *a.ptr<u64>(3) = answer;  // EFI_PHYSICAL_ADDRESS: 8 bytes in both widths
                         return efi::success;
                       });
  };
  auto refused = [](u64 at, u64 limit) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "EFI stub: ERROR: Firmware allocated pages at 0x%llx, above the limit 0x%llx\n",
                  static_cast<unsigned long long>(at), static_cast<unsigned long long>(limit));
    return std::string(text);
  };
  struct row {
    const char* what;
    u64 max, answer;
    bool refused;
  };
  const row rows[] = {
      {"above 4 GiB, under a limit of 4 GiB - 1", 0xFFFFFFFF, 0x123456000, true},
      {"straddling the limit", 0x1FFFFF, 0x1FF000, true},
      {"ending at the limit", 0x1FFFFF, 0x1FE000, false},
      // 32-bit firmware's limit is 4 GiB - 1 whatever the caller asks.
      {"above 4 GiB without a limit", ~0ull, 0x123456000, is32()},
  };
  for (const auto& r : rows) {
    auto& f = fake_efi::make();
    grant(f);
    answer = r.answer;
    u64 a = 0xAAAA;
    const efi_status s = alloc_pages_below(8192, &a, r.max);
    if (!r.refused) {
      EXPECT_EQ(s, efi::success) << r.what;
      EXPECT_EQ(a, r.answer) << r.what;
      EXPECT_TRUE(f.freed_pages.empty()) << r.what;
      EXPECT_EQ(f.console_text(), "") << r.what;
      continue;
    }
    EXPECT_EQ(s, efi::out_of_resources) << r.what;
    EXPECT_EQ(a, 0xAAAAu) << r.what;
    EXPECT_EQ(f.freed_pages, (std::vector<std::pair<u64, u64>>{{r.answer, 2}})) << r.what;
    EXPECT_EQ(f.console_text(), refused(r.answer, r.max == ~0ull ? 0xFFFFFFFF : r.max)) << r.what;
  }

  // The kernel's place: the firmware moved the address it was asked for, past the maximum.
  auto& f = fake_efi::make();
  f.map = {descriptor(7, 64 * mib, kernel / page)};
  grant(f);
  answer = 0x123456000;
  u64 got = 0xAAAA;
  EXPECT_EQ(random_physical_alloc(kernel, 2 * mib, &got, 0, efi::loader_code, 16 * mib, 0xFFFFFFFF),
            efi::out_of_resources);
  EXPECT_EQ(got, 0xAAAAu);
  EXPECT_EQ(f.freed_pages, (std::vector<std::pair<u64, u64>>{{answer, kernel / page}}));
  EXPECT_EQ(f.console_text(), refused(answer, 0xFFFFFFFF));
  EXPECT_TRUE(f.live_pools.empty());
}

TEST_P(Alloc, RefusedAddressIsTheResult) {
  fw().map = {descriptor(7, 64 * mib, kernel / page)};
  fw().scripted[service::allocate_pages] = {efi::not_found};
  // A marker value, to show that a failed call leaves the caller's address alone.
  u64 got = 0xAAAA;
  EXPECT_EQ(random_physical_alloc(kernel, 2 * mib, &got, 0, 1, 16 * mib, ~0ull), efi::not_found);
  EXPECT_EQ(got, 0xAAAAu);
  EXPECT_EQ(fw().page_requests.size(), 1u) << "one attempt only";

  // Without a memory map there is nothing to choose from, and the caller gets the map fetch's
  // error, load_error, instead of the firmware's own code.
  fake_efi::make().scripted[service::get_memory_map] = {efi::unsupported};
  EXPECT_EQ(random_physical_alloc(kernel, 2 * mib, &got, 0, 1, 16 * mib, ~0ull), efi::load_error);
}

TEST_P(Alloc, PagesBelowALimit) {
  struct row {
    u64 max;
    u64 limit;  // passed to the firmware
    efi_status status;  // the fake's memory lies far above the two lowest limits
  };
  // On 32-bit firmware every limit is capped below 4 GiB.
  const u64 top = is32() ? 0xFFFFFFFF : ~0ull;
  for (const row& r : {row{~0ull, top, efi::success},
                       row{0x1FFFFFFFF, is32() ? top : 0x1FFFFFFFF, efi::success},
                       row{0x12345, 0x11FFF, efi::out_of_resources},
                       row{0xFFF, 0xFFF, efi::out_of_resources}}) {
    fake_efi::make();
    u64 a = 0;
    EXPECT_EQ(alloc_pages_below(4097, &a, r.max), r.status) << std::hex << r.max;
    ASSERT_EQ(fw().page_requests.size(), 1u);
    EXPECT_EQ(fw().page_requests[0].kind, efi::allocate_max_address);
    EXPECT_EQ(fw().page_requests[0].pages, 2u);
    EXPECT_EQ(fw().page_requests[0].given, r.limit) << std::hex << r.max;
    if (r.status == efi::success) {
      EXPECT_EQ(a, fw().page_requests[0].address);
    }
  }
  // Below one whole page nothing can be allocated; the limit must not wrap to "anywhere".
  fake_efi::make();
  u64 a = 0;
  EXPECT_EQ(alloc_pages_below(4096, &a, 0x800), efi::not_found);
  EXPECT_TRUE(fw().page_requests.empty());
}

// A size a loader or volume reports may be 0 or near 2^64: no page count may wrap to 0 and
// report success with nothing allocated.
TEST_P(Alloc, SizesWithoutAPageCountAreRefused) {
  // The last size, 0xFFFFFFFFFFFFF001, is the smallest that fails: rounding it up to a page gives
  // 2^64, which wraps to 0 pages.
  for (u64 size : {u64{0}, ~u64{0}, ~u64{0} - 0xFFE}) {
    fake_efi::make();
    u64 a = 0xAAAA;
    EXPECT_EQ(alloc_pages_below(size, &a, ~0ull), efi::invalid_parameter) << std::hex << size;
    EXPECT_EQ(a, 0xAAAAu);
    EXPECT_TRUE(fw().page_requests.empty()) << std::hex << size;
    // Releasing follows the same size rule, so a size that could not be allocated never reaches
    // the firmware as a release of 0 pages.
    free_page_range(size, 0x200000);
    EXPECT_TRUE(fw().freed_pages.empty()) << std::hex << size;
  }
  // The largest size with a page count goes to 64-bit firmware whole; as a UINTN beyond 32
  // bits it cannot reach 32-bit firmware at all.
  u64 a = 0;
  // One byte less than the smallest refused size, and already a multiple of 4096, so it divides to
  // 0xFFFFFFFFFFFFF pages without wrapping.
  const efi_status s = alloc_pages_below(~u64{0} - 0xFFF, &a, ~0ull);
  if (is32()) {
    EXPECT_EQ(s, efi::invalid_parameter);
    EXPECT_TRUE(fw().page_requests.empty());
  } else {
    EXPECT_EQ(s, efi::out_of_resources);
    ASSERT_EQ(fw().page_requests.size(), 1u);
    EXPECT_EQ(fw().page_requests[0].pages, 0xFFFFFFFFFFFFFull);
  }
}

TEST_P(Alloc, FreeingPages) {
  free_page_range(0, 0x1000);
  EXPECT_TRUE(fw().freed_pages.empty());
  // The release must round up as the allocation does; rounding down would leave the second page
  // allocated.
  free_page_range(4097, 0x200000);
  ASSERT_EQ(fw().freed_pages.size(), 1u);
  EXPECT_EQ(fw().freed_pages[0], (std::pair<u64, u64>{0x200000, 2}));
}

// TEST_P bodies run only once a suite is instantiated, so without this line none of the tests
// above would execute.
KI_IN_BOTH_WIDTHS(Alloc);

}  // namespace
