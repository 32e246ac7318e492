// The paging-level choice on the host: CPUID, CR3/CR4, low memory and the switch itself are
// fakes; page tables are host memory.
#include "image/early-mm/paging_levels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "image/early-mm/ident_map.h"
#include "image/format/param_block.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"
#include "testing/fakes/guest_hooks_fake.h"

// Stands for the switch code: only its first and last byte, the far jump's pointer and the
// patch offset matter here.
asm(R"(
	.section .rodata
	.globl paging_toggle_trampoline
paging_toggle_trampoline:
	.byte 0x41
	.fill 0x5F, 1, 0
	.long 0x1D
	.word 0x10
	.globl trampoline_patch_offset
trampoline_patch_offset:
	.word 0x60
	.fill 0x9F - 0x68, 1, 0
	.byte 0xC3
	.text
)");

namespace {

// Fits in 32 bits, so cmdline() fills in just the low half of the header's address and leaves the
// high half as the zeroed block has it.
constexpr u64 cmdline_phys = 0x200000;
// Bit 12 of CR4, which is set while the processor walks five levels of tables.
constexpr u64 la57 = 1ull << 12;

struct e820 {
  u64 base, length;
  u32 type;
};

// Runs every test on a zeroed parameter block and the three globals preset to their 4-level
// values. Low memory, ranges, command line and CPUID are added by the helpers, so a test names
// just the inputs it depends on.
class PagingLevels : public ::testing::Test {
 protected:
  // The table-driven tests also call this once per row, so no row sees the block, globals or
  // registers left by the one before.
  void SetUp() override {
    fake::reset();
    fake::reset_system_regs();
    fake::reset_guest_hooks();
    paging_5level_active = 0;
    top_level_shift = 39;
    pml4_table_entries = 1;
    block = std::make_unique<boot_param_block>();
    std::memset(block.get(), 0, sizeof *block);
  }
  // Backs physical 0 to 640 KiB with host memory. Since the range starts at 0, low + x is the host
  // address of physical x, which the tests below rely on.
  void low_memory() { low = fake::phys_add(0, 0xA0000); }
  // Writes two words of the BIOS data area: base memory size in KiB at 0x413 and the EBDA's
  // segment at 0x40E. A segment counts 16-byte units, so 0x9FC0 means address 0x9FC00. memcpy is
  // used because 0x413 is odd.
  void bda(u16 base_kib, u16 ebda_segment) {
    std::memcpy(low + 0x413, &base_kib, 2);
    std::memcpy(low + 0x40E, &ebda_segment, 2);
  }
  void ranges(std::initializer_list<e820> list) {
    int i = 0;
    for (const auto& r : list) block->e820_ranges[i++] = {r.base, r.length, r.type};
    block->e820_range_count = u8(list.size());
  }
  void cmdline(const char* text) {
    u8* p = fake::phys_add(cmdline_phys, 4096);
    std::strcpy(reinterpret_cast<char*>(p), text);
    block->header.cmdline_addr_lo = u32(cmdline_phys);
  }
  // CPUID reports LA57 in leaf 7, ECX bit 16. With max_leaf 6 the bit is still set in the fake, so
  // that case passes only if the highest leaf is looked at first.
  void cpu(bool has_la57, u32 max_leaf = 7) {
    fake::cpu().set_cpuid(0, {max_leaf, 0, 0, 0});
    fake::cpu().set_cpuid(7, {0, 0, has_la57 ? 1u << 16 : 0, 0});
  }

  std::unique_ptr<boot_param_block> block;
  u8* low = nullptr;
  // Takes the final top-level table. Its address ends up in CR3, whose low 12 bits are not address
  // bits, hence the page alignment.
  alignas(4096) u64 final_page[512] = {};
};

TEST_F(PagingLevels, AreaBelowTheLowLimitInTheHighestRamThatHoldsEightKilobytes) {
  struct row {
    const char* what;
    u32 fw_signature;
    u16 base_kib, ebda_segment;
    std::vector<e820> map;
    u64 area;
  } rows[] = {
      {"EFI ignores the BDA", efi_signature_64, 1, 0x3000, {{0, 0x9FC00, 1}}, 0x9D000},
      {"EFI, 32-bit firmware", efi_signature_32, 0, 0, {{0, 0x9FC00, 1}}, 0x9D000},
      {"639 KiB is above the limit", 0, 639, 0x9FC0, {{0, 0x9FC00, 1}}, 0x9D000},
      {"EBDA below base memory", 0, 639, 0x8000, {{0, 0x9FC00, 1}}, 0x7E000},
      {"base memory below 128 KiB is ignored", 0, 100, 0, {{0, 0x9FC00, 1}}, 0x9D000},
      {"EBDA below 128 KiB is ignored", 0, 600, 0x1000, {{0, 0x9FC00, 1}}, 0x94000},
      {"exactly 8 KiB", 0, 639, 0, {{0, 0x90000, 1}, {0x98000, 0x2000, 1}}, 0x98000},
      {"too small, next lower", 0, 639, 0, {{0, 0x90000, 1}, {0x99000, 0x1000, 1}}, 0x8E000},
      {"reserved and high entries skipped", 0, 639, 0,
       {{0, 0x60000, 1}, {0x60000, 0x40000, 2}, {0x100000, 0x7F00000, 1}}, 0x5E000},
      {"huge length stays below the limit", 0, 639, 0, {{0x1000, ~0ull, 1}}, 0x9D000},
      {"no map", 0, 639, 0, {}, 0x9D000},
      {"EBDA exactly at 128 KiB is ignored", 0, 600, 0x2000, {{0, 0x9FC00, 1}}, 0x94000},
      {"subtraction wraps: below the limit", 0, 639, 0, {{0, 0x1000, 1}}, 0x9D000},
      // Reserved entries inside a usable one, as firmware reports them.
      {"reserved inside pushes the area below it", 0, 639, 0,
       {{0, 0x9FC00, 1}, {0x9E000, 0x800, 2}}, 0x9C000},
      {"reserved listed before the usable entry", 0, 639, 0,
       {{0x9D800, 0x100, 4}, {0x90000, 0xFC00, 1}}, 0x9B000},
      {"reserved reaching the limit", 0, 639, 0,
       {{0, 0x9FC00, 1}, {0x9A000, 0x10000, 2}, {0x99000, 0x800, 2}}, 0x97000},
      {"reserved leaves no room: next lower entry", 0, 639, 0,
       {{0, 0x50000, 1}, {0x90000, 0xFC00, 1}, {0x91000, 0xF000, 2}}, 0x4E000},
      {"reserved only touching the area", 0, 639, 0,
       {{0, 0x9FC00, 1}, {0x9C000, 0x1000, 2}}, 0x9D000},
      {"exactly 8 KiB left below a reserved range", 0, 639, 0,
       {{0x90000, 0xFC00, 1}, {0x92000, 0xE000, 2}}, 0x90000},
  };
  for (const auto& r : rows) {
    SetUp();
    low_memory();
    bda(r.base_kib, r.ebda_segment);
    block->efi_system_info.fw_signature = r.fw_signature;
    int i = 0;
    for (const auto& e : r.map) block->e820_ranges[i++] = {e.base, e.length, e.type};
    block->e820_range_count = u8(r.map.size());
    EXPECT_EQ(choose_trampoline_area(block.get()), r.area) << r.what;
    fake::reset();
  }
}

// Index 127 is the last entry and the only one filled in. It ends at 0x20000, so the answer
// 0x1E000 shows that the clamp still reaches the last entry.
TEST_F(PagingLevels, RangeCountPastTheBlocksCapacityIsClamped) {
  low_memory();
  bda(639, 0);
  block->e820_ranges[127] = {0x10000, 0x10000, 1};
  block->e820_range_count = 255;  // ASan stops a walk past the block's 4096 bytes
  EXPECT_EQ(choose_trampoline_area(block.get()), 0x1E000u);
}

// Five levels need the processor's support, a command line, and no "no5lvl" on it. A switch is
// expected exactly when that choice differs from the depth the row enters with, in either
// direction.
TEST_F(PagingLevels, DepthFollowsTheProcessorAndTheCommandLine) {
  struct row {
    const char* what;
    const char* line;  // null: no command line
    bool cpu_la57;
    u32 max_leaf;
    bool in_5level;
    u32 active;
    bool switches;
  } rows[] = {
      {"la57, allowed", "quiet", true, 7, false, 1, true},
      {"la57, already on", "quiet", true, 0xD, true, 1, false},
      {"no5lvl", "quiet no5lvl", true, 7, false, 0, false},
      {"no5lvl on a 5-level entry", "no5lvl", true, 7, true, 0, true},
      {"no command line", nullptr, true, 7, false, 0, false},
      {"leaf 7 not reported", "", true, 6, false, 0, false},
      {"no la57", "", false, 7, false, 0, false},
  };
  for (const auto& r : rows) {
    SetUp();
    low_memory();
    bda(639, 0);
    ranges({{0, 0x9FC00, 1}});
    if (r.line) cmdline(r.line);
    cpu(r.cpu_la57, r.max_leaf);
    // On a 5-level entry CR3 names pml5, whose first entry leads to pml4. On a 4-level entry it
    // names pml4 directly. Both are page-aligned, as the low bits of CR3 and of an entry hold
    // flags.
    alignas(4096) static u64 pml4[512], pml5[512];
    pml5[0] = reinterpret_cast<u64>(pml4) | 0x63;
    fake::system_regs().cr3 = reinterpret_cast<u64>(r.in_5level ? pml5 : pml4);
    fake::system_regs().cr4 = 0x20 | (r.in_5level ? la57 : 0);
    select_paging_levels(block.get(), reinterpret_cast<u64>(final_page));
    // The three globals describe one depth and must change together: 48 and 512 with five levels,
    // 39 and 1 with four. Code that walks tables by them would go wrong on a mix.
    EXPECT_EQ(paging_5level_active, r.active) << r.what;
    EXPECT_EQ(top_level_shift, r.active ? 48u : 39u) << r.what;
    EXPECT_EQ(pml4_table_entries, r.active ? 512u : 1u) << r.what;
    EXPECT_EQ(fake::system_regs().toggles.size(), r.switches ? 1u : 0u) << r.what;
    fake::reset();
  }
}

// Four levels are both chosen and active here, so CR3 must stay as it was found too.
TEST_F(PagingLevels, NoSwitchTouchesNoLowMemory) {
  // No low memory exists in the fake: any read of the BDA or the area would abort.
  cmdline("no5lvl");
  cpu(false);
  fake::system_regs().cr4 = 0x20;
  select_paging_levels(block.get(), reinterpret_cast<u64>(final_page));
  EXPECT_TRUE(fake::system_regs().toggles.empty());
  EXPECT_TRUE(fake::system_regs().cr3_writes.empty());
}

TEST_F(PagingLevels, SwitchToFiveLevelsWrapsTheCurrentTopTableAndRestoresLowMemory) {
  low_memory();
  // The pattern runs through all 256 byte values before it repeats, so bytes that were not cleared
  // for the switch or not put back afterwards show up.
  for (u64 i = 0x9D000; i < 0x9F000; ++i) low[i] = u8(i * 7);
  std::vector<u8> before(low + 0x9D000, low + 0x9F000);
  bda(639, 0);
  ranges({{0, 0x9FC00, 1}});
  cmdline("console=ttyS0");
  cpu(true);
  alignas(4096) static u64 pml4[512];
  // CR3 carries the encryption bit and two low flag bits. The entry built from it must hold the
  // bare table address, which the comparison with pml4 | 0x67 below checks.
  mem_encrypt_mask = 1ull << 51;
  fake::system_regs().cr3 = reinterpret_cast<u64>(pml4) | mem_encrypt_mask | 0x18;
  fake::system_regs().cr4 = 0x20;

  std::vector<u8> area_at_switch;
  // The area has to be captured during the switch, because its old contents are back by the time
  // select_paging_levels returns.
  fake::system_regs().on_toggle = [&](u64, u64) {
    area_at_switch.assign(low + 0x9D000, low + 0x9F000);
  };
  select_paging_levels(block.get(), reinterpret_cast<u64>(final_page));

  ASSERT_EQ(fake::system_regs().toggles.size(), 1u);
  // The pair is code address, then table address: the table takes the first page of the area and
  // the code the second.
  EXPECT_EQ(fake::system_regs().toggles[0], (std::pair<u64, u64>{0x9E000, 0x9D000}));
  EXPECT_EQ(trampoline_area, 0x9D000u);
  u64 entry0;
  std::memcpy(&entry0, area_at_switch.data(), 8);
  EXPECT_EQ(entry0, reinterpret_cast<u64>(pml4) | 0x67);
  // One entry is enough: the old 4-level tree becomes the first of 512 subtrees, so addresses it
  // mapped keep their translation.
  for (int i = 8; i < 4096; ++i) ASSERT_EQ(area_at_switch[i], 0) << "table byte " << i;
  const u8* code = area_at_switch.data() + 0x1000;
  u32 patched;
  std::memcpy(&patched, code + 0x60, 4);
  EXPECT_EQ(patched, 0x9E000u + 0x1D) << "the far jump aims at the copy's epilogue";
  EXPECT_EQ(code[0], 0x41);
  EXPECT_EQ(code[0x9F], 0xC3) << "0xA0 bytes copied";
  // The fill pattern had 0x60 at this address, so a zero shows that the page was cleared beyond
  // the copied code.
  EXPECT_EQ(code[0xA0], 0);

  // The top table is built again in final_page, since the one in the area is gone once low memory
  // is restored. CR3 must therefore end up on final_page.
  EXPECT_EQ(final_page[0], reinterpret_cast<u64>(pml4) | 0x67);
  EXPECT_EQ(fake::system_regs().cr3_writes, std::vector<u64>{reinterpret_cast<u64>(final_page)});
  EXPECT_EQ(std::vector<u8>(low + 0x9D000, low + 0x9F000), before) << "low memory restored";
}

TEST_F(PagingLevels, SwitchToFourLevelsCopiesTheFirstTableWithoutTheEncryptionBit) {
  low_memory();
  bda(639, 0);
  ranges({{0, 0x9FC00, 1}});
  cmdline("no5lvl");
  cpu(true);
  alignas(4096) static u64 pml4[512], pml5[512];
  // Every entry differs, so the comparisons below catch a copy that is short or shifted.
  for (int i = 0; i < 512; ++i) pml4[i] = 0x1000000ull * i | 0x63;
  mem_encrypt_mask = 1ull << 51;
  // The encryption bit is part of the entry but not of the table's address. Left in, it would send
  // the copy to an address 2^51 too high.
  pml5[0] = reinterpret_cast<u64>(pml4) | mem_encrypt_mask | 0x63;
  fake::system_regs().cr3 = reinterpret_cast<u64>(pml5);
  fake::system_regs().cr4 = 0x20 | la57;

  std::vector<u64> table_at_switch(512);
  // The table argument is a physical address in the low area, so low + table is where the host can
  // read it.
  fake::system_regs().on_toggle = [&](u64, u64 table) {
    std::memcpy(table_at_switch.data(), low + table, 4096);
  };
  select_paging_levels(block.get(), reinterpret_cast<u64>(final_page));

  ASSERT_EQ(fake::system_regs().toggles.size(), 1u);
  // Going down a level needs no new entry: the table under pml5[0] already is a complete 4-level
  // top table, and it is copied whole, first to the area and then to final_page.
  EXPECT_EQ(std::memcmp(table_at_switch.data(), pml4, 4096), 0);
  EXPECT_EQ(std::memcmp(final_page, pml4, 4096), 0);
  EXPECT_EQ(fake::system_regs().cr4 & la57, 0u);
  EXPECT_EQ(fake::system_regs().cr3, reinterpret_cast<u64>(final_page));
}

}  // namespace
