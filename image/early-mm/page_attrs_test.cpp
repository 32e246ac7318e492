// Page attribute changes on boot maps built in host memory (host addresses stand for physical
// ones); the guest hooks and the cache seam record the order of flush, share, write, private.
#include "image/early-mm/page_attrs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image/early-mm/boot_ident_maps.h"
#include "image/early-mm/testdata/table_walk.h"
#include "image/format/param_block.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"
#include "testing/fakes/guest_hooks_fake.h"

// Defined in assembly so that the order and distance of the symbols are fixed, which separate C++
// variables would not guarantee: 33 zeroed pages lie between page_table_area and pm_mem_end.
asm(R"(
	.bss
	.balign 4096
	.globl _head
_head:
	.skip 0x1000
	.globl page_table_area
page_table_area:
	.skip 33 * 4096
	.globl pm_mem_end
pm_mem_end:
	.text
)");

namespace {

constexpr u64 mib2 = 1ull << 21;
// Host user addresses normally stay below 2^47, so this bit can be told apart from the address in
// an entry.
constexpr u64 cbit = 1ull << 47;

class PageAttrs : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_system_regs();
    fake::reset_guest_hooks();
    set_paging_depth(4);
    phys_addr_mask = 0x000FFFFFFFFFFFFF;
    // Size and alignment of 2 MiB let a single large entry cover the buffer. The target at offset
    // 0x10123 then lies in small page 16 of it, away from the first entry.
    mem = static_cast<u8*>(std::aligned_alloc(mib2, mib2));
    std::memset(mem, 0, mib2);
    block = reinterpret_cast<boot_param_block*>(mem);
    target = reinterpret_cast<u64>(mem) + 0x10000 + 0x123;
  }
  void TearDown() override { std::free(mem); }
  // The paging depth must be set before this call, because the maps are built for the current
  // depth. Events of the build are dropped, so a test sees only what its own calls caused.
  void build(u64 encryption) {
    mem_encrypt_mask = encryption;
    fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
    setup_boot_ident_maps(block);
    fake::system_regs().events.clear();
  }
  u64 entry_of(u64 address) { return leaf_of(reinterpret_cast<u64*>(boot_top_table), address); }
  u64 page() const { return target & ~0xFFFull; }
  // Folds a run of flushes into one label so that the order can be compared as a short list. The
  // label does not prove the number; flushes() counts them.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> k;
    for (const auto& [what, value] : fake::system_regs().events) {
      if (what == "flush" && !k.empty() && k.back() == "flush x64") continue;
      k.push_back(what == "flush" ? "flush x64" : what);
    }
    return k;
  }
  // Also checks that the lines are flushed in ascending order from the start of the page, with no
  // gap or repeat.
  int flushes() {
    int n = 0;
    for (const auto& [what, value] : fake::system_regs().events)
      if (what == "flush") {
        EXPECT_EQ(value, page() + 64 * n);
        ++n;
      }
    return n;
  }

  u8* mem;
  boot_param_block* block;
  u64 target;
  alignas(4096) u64 loader_top[512] = {};
};

TEST_F(PageAttrs, DecryptSplitsTheTwoMegabytePageAndSharesBeforeTheEntryChanges) {
  build(cbit);
  const u64 base = reinterpret_cast<u64>(mem);
  const u64 used = boot_page_pool.pool_used;
  u64 entry_when_shared = 0;
  // Samples the entry at the moment of the page state call. The variable starts at 0, so the check
  // for the encryption bit also fails if the hook never runs.
  fake::guest_hooks().on_page_state = [&](u64) { entry_when_shared = entry_of(target); };

  ASSERT_EQ(decrypt_page_mapping(target), 0);
  EXPECT_EQ(boot_page_pool.pool_used, used + 4096);
  for (u64 i = 0; i < 512; ++i) {
    const u64 a = base + i * 4096;
    // 0x163 is the leaf flags without the large-page bit. Only i = 16, the target's page, loses
    // the encryption bit; its 511 neighbours keep it.
    const u64 want = a | 0x163 | (a == page() ? 0 : cbit);
    ASSERT_EQ(entry_of(a), want) << i;
  }
  EXPECT_EQ(entry_when_shared & cbit, cbit) << "shared only after the entry changed";
  // The first CR3 load belongs to the split, the second to the changed entry.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"cr3", "fence", "flush x64", "shared", "cr3"}));
  EXPECT_EQ(flushes(), 64);
}

TEST_F(PageAttrs, EncryptReusesTheSplitTableAndMakesThePagePrivateAfterTheEntry) {
  build(cbit);
  ASSERT_EQ(decrypt_page_mapping(target), 0);
  fake::system_regs().events.clear();
  const u64 used = boot_page_pool.pool_used;
  u64 entry_when_private = 0;
  fake::guest_hooks().on_page_state = [&](u64) { entry_when_private = entry_of(target); };

  ASSERT_EQ(encrypt_page_mapping(target), 0);
  EXPECT_EQ(boot_page_pool.pool_used, used);
  EXPECT_EQ(entry_of(target), page() | 0x163 | cbit);
  EXPECT_EQ(entry_when_private & cbit, cbit) << "private before the entry had the bit";
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"fence", "flush x64", "private", "cr3"}));
}

// Clearing bit 0 turns 0x163 into 0x162. The encryption bit is in neither mask, so the flush and
// page state steps are skipped.
TEST_F(PageAttrs, DropClearsOnlyThePresentBitWithoutFlushOrPageState) {
  build(cbit);
  ASSERT_EQ(drop_page_mapping(target), 0);
  EXPECT_EQ(entry_of(target), page() | 0x162 | cbit);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"cr3", "cr3"}));
}

// With a zero mask both wrappers pass no bits at all, yet the first call still splits the large
// page.
TEST_F(PageAttrs, WithoutEncryptionTheWrappersSplitButChangeNoBits) {
  build(0);
  ASSERT_EQ(decrypt_page_mapping(target), 0);
  ASSERT_EQ(encrypt_page_mapping(target), 0);
  EXPECT_EQ(entry_of(target), page() | 0x163);
  for (const auto& [what, value] : fake::system_regs().events) EXPECT_EQ(what, "cr3");
}

TEST_F(PageAttrs, EmptyPoolChangesNothing) {
  build(cbit);
  // Marks the whole pool as taken, so the split gets no table and returns before it writes the
  // entry or CR3.
  boot_page_pool.pool_used = boot_page_pool.pool_size;
  const u64 before = entry_of(target);
  EXPECT_EQ(decrypt_page_mapping(target), -12);
  EXPECT_EQ(entry_of(target), before);
  EXPECT_TRUE(fake::system_regs().events.empty());
}

TEST_F(PageAttrs, FiveLevelWalkReachesTheSameEntry) {
  // Replaces the depth of 4 from SetUp before the maps are built, so builder and walk agree on the
  // extra level.
  set_paging_depth(5);
  build(0);
  ASSERT_EQ(drop_page_mapping(target), 0);
  EXPECT_EQ(entry_of(target), page() | 0x162);
}

}  // namespace
