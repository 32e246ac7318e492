/*
 * Checks locate_rsdp over faked physical memory along its three routes: an address already in the
 * parameter block, a scan of low memory, and the EFI configuration table. The scan cases are table
 * driven and lay checksummed tables in the EBDA and the BIOS area. The EFI cases build a system
 * table by hand and turn a halt into a returned message. Both fixtures point param_block_ptr at
 * their own block before the call.
 */
#include "image/placement/rsdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/format/param_block.h"
#include "image/placement/efi_tables.h"
#include "image/placement/placement_test_support.h"
#include "testing/fakes/fake_hw.h"

namespace {

using placement_test::console_text;

constexpr u64 bios_area = 0xE0000;

struct rsdp_layout {
  u64 address;
  u8 revision;
  bool good_sum20;
  bool good_sum36;
};

// Writes only at p and ignores s.address, so the caller must pick the matching spot, with 36
// writable bytes.
void put_rsdp(u8* p, const rsdp_layout& s) {
  std::memset(p, 0, 36);
  std::memcpy(p, "RSD PTR ", 8);
  p[15] = s.revision;
  p[20] = 36;
  p[33] = 0x5A;  // an extended byte the 36-byte sum must cover
  u8 sum = 0;
  for (int i = 0; i < 20; ++i) sum = u8(sum + p[i]);
  // Makes the first 20 bytes sum to 0 modulo 256, or to 1 for a bad sum. This must precede the
  // second pass, which counts this byte too.
  p[8] = u8(-sum + (s.good_sum20 ? 0 : 1));
  sum = 0;
  for (int i = 0; i < 36; ++i) sum = u8(sum + p[i]);
  // Byte 32 lies outside the first 20, so setting it leaves the short sum as it was and the two
  // sums can be good or bad independently.
  p[32] = u8(-sum + (s.good_sum36 ? 0 : 1));
}

struct scan_case {
  const char* name;
  u16 ebda_segment;
  std::vector<rsdp_layout> tables;
  u64 expected;
};

class RsdpScan : public ::testing::TestWithParam<scan_case> {
 protected:
  void SetUp() override {
    fake::reset();
    // A zeroed block has no loader-supplied address, which would otherwise be returned without a
    // search.
    block = {};
    param_block_ptr = &block;
  }
  void TearDown() override { param_block_ptr = nullptr; }
  boot_param_block block;
};

TEST_P(RsdpScan, FindsTheFirstValidTable) {
  const auto& c = GetParam();
  u8* bda = fake::phys_add(0x400, 0x100);
  bda[0x0E] = u8(c.ebda_segment);
  bda[0x0F] = u8(c.ebda_segment >> 8);
  u64 ebda = u64(c.ebda_segment) << 4;
  // The extra 64 bytes hold a table that starts in the last paragraph: 0x9FFF0 is offset 0x3F0,
  // and its 36 bytes end at 0x414, past the 1 KiB.
  u8* ebda_mem = c.ebda_segment > 0x40 ? fake::phys_add(ebda, 1024 + 64) : nullptr;
  u8* rom = fake::phys_add(bios_area, 0x20000 + 64);
  for (const auto& t : c.tables) {
    // An address below the BIOS area needs an EBDA segment above 0x40, or ebda_mem is null here.
    u8* p = t.address >= bios_area ? rom + (t.address - bios_area) : ebda_mem + (t.address - ebda);
    put_rsdp(p, t);
  }
  EXPECT_EQ(locate_rsdp(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rsdp, RsdpScan,
    ::testing::Values(
        scan_case{"NoneAnywhere", 0x9FC0, {}, 0},
        scan_case{"InTheEbda", 0x9FC0, {{0x9FC40, 0, true, false}}, 0x9FC40},
        scan_case{"EbdaBeforeBiosArea", 0x9FC0, {{0xF0000, 0, true, true}, {0x9FFF0, 2, true, true}}, 0x9FFF0},
        scan_case{"InTheBiosArea", 0x9FC0, {{0xF6A20, 2, true, true}}, 0xF6A20},
        scan_case{"LastBiosParagraph", 0x9FC0, {{0xFFFF0, 0, true, true}}, 0xFFFF0},
        scan_case{"RevisionZeroIgnoresTheExtendedSum", 0, {{0xE0010, 0, true, false}}, 0xE0010},
        scan_case{"RevisionOneIgnoresTheExtendedSum", 0, {{0xE0010, 1, true, false}}, 0xE0010},
        scan_case{"RevisionTwoNeedsTheExtendedSum", 0, {{0xE0010, 2, true, false}, {0xE0400, 2, true, true}}, 0xE0400},
        scan_case{"BadShortSumIsSkipped", 0, {{0xE0010, 0, false, true}}, 0},
        scan_case{"LowEbdaSegmentIsNotSearched", 0x40, {{0xE1000, 0, true, true}}, 0xE1000},
        scan_case{"UnalignedSignatureIsNotFound", 0, {{0xE0008, 0, true, true}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rsdp, LoaderSuppliedAddressIsReturnedWithoutSearching) {
  fake::reset();  // no fake memory at all: any read would fail the test
  boot_param_block block{};
  block.rsdp_location = 0x7FFE0000;
  param_block_ptr = &block;
  EXPECT_EQ(locate_rsdp(), 0x7FFE0000u);
  param_block_ptr = nullptr;
}

// The RSDP through the EFI configuration table, 64-bit firmware.
class RsdpEfi : public placement_test::Fixture {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it resets the fake memory and assigns block.
    Fixture::SetUp();
    st = fake::phys_add(0x200000, 0x100);
    ct = fake::phys_add(0x201000, 0x100);
    u8* bda = fake::phys_add(0x400, 0x100);
    bda[0x0E] = 0;  // no EBDA
    rom = fake::phys_add(bios_area, 0x20000 + 64);
    block->efi_system_info.fw_signature = efi_signature_64;
    block->efi_system_info.system_table_lo = 0x200000;
    u64 table = 0x201000;
    std::memcpy(st + 0x70, &table, 8);
  }
  void entries(const std::vector<std::pair<config_table_guid, u64>>& e) {
    u32 n = u32(e.size());
    // The count alone bounds the list, so a shorter second call leaves old entries behind it in
    // memory.
    std::memcpy(st + 0x68, &n, 4);
    for (size_t i = 0; i < e.size(); ++i) {
      std::memcpy(ct + 24 * i, e[i].first.bytes, 16);
      std::memcpy(ct + 24 * i + 16, &e[i].second, 8);
    }
  }
  std::string fatal() {
    try {
      locate_rsdp();
    } catch (const placement_test::halted&) {
      return warnings();
    }
    // Reached when nothing halted; the empty string then fails the caller's search for a message.
    return "";
  }
  u8 *st, *ct, *rom;
};

TEST_F(RsdpEfi, PrefersTheAcpi20Table) {
  entries({{acpi_10_table_guid, 0x7000}, {acpi_20_table_guid, 0x8000}});
  EXPECT_EQ(locate_rsdp(), 0x8000u);
  entries({{acpi_10_table_guid, 0x7000}});
  EXPECT_EQ(locate_rsdp(), 0x7000u);
}

TEST_F(RsdpEfi, NeitherGuidFallsBackToTheBiosSearch) {
  entries({{config_table_guid{{9}}, 0x7000}});
  put_rsdp(rom + 0x100, {0xE0100, 2, true, true});
  EXPECT_EQ(locate_rsdp(), 0xE0100u);
}

TEST_F(RsdpEfi, UnusableFirmwareTablesHalt) {
  block->efi_system_info.system_table_lo = 0;
  EXPECT_NE(fatal().find("EFI support advertised, but unable to locate system table."), std::string::npos);
  // Restored so that the second call gets past the system table check and reaches the zeroed
  // configuration table pointer.
  block->efi_system_info.system_table_lo = 0x200000;
  std::memset(st + 0x70, 0, 8);
  console_text().clear();
  EXPECT_NE(fatal().find("EFI config table not found."), std::string::npos);
}

}  // namespace
