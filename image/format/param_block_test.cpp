/*
 * Checks how a boot parameter block is cleared in place and when the target of an indirect record
 * counts as occupied. The clearing tests fill a block with nonzero bytes, run sanitise_param_block
 * and compare the result with a copy taken before the call. Two tables written out by hand say
 * which ranges survive and which become zero, so the expectation does not come from
 * boot_param_keep_list; a separate test holds that list against the first table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/format/param_block.h"

namespace {

// The block as a loader might leave it: no byte zero, so a cleared byte shows.
void fill(boot_param_block& b) {
  auto* p = reinterpret_cast<u8*>(&b);
  // Bit 0 is forced on, so no byte is zero and uncleared_marker is set too: at 0x1EF (495) the sum
  // 6436 wraps to 36 and is stored as 37.
  for (usize i = 0; i < sizeof b; i++) p[i] = u8(i * 13 + 1) | 1;
}

struct kept {
  u32 offset, length;
  const char* what;
};

// What the kernel relies on finding where its loader put it.
const kept kept_ranges[] = {
    {0x000, 0x40, "display_info"},      {0x040, 0x14, "loader area 0x040"},
    {0x058, 0x08, "loader area 0x058"}, {0x060, 0x10, "bios_e980_result"},
    {0x080, 0x40, "loader areas 0x080-0x0BF"},
    {0x13C, 0x04, "cc_blob_location"},  {0x1C0, 0x20, "efi_system_info"},
    {0x1E0, 0x04, "mem_above_1m_kib"},  {0x1E4, 0x04, "self_locate_slot"},
    {0x1E8, 0x03, "e820/edd/mbr counts"}, {0x1EC, 0x01, "secure_boot_state"},
    {0x1F1, 0x7B, "image_header copy"}, {0x290, 0x40, "mbr_signatures"},
    {0x2D0, 0xA00, "e820_ranges"},      {0xD00, 0x1EC, "edd_records"},
};

// Fields the rule must clear, named so that a failure says which.
const kept cleared_ranges[] = {
    {0x054, 0x04, "unused 0x054"},     {0x070, 0x08, "rsdp_location"},
    {0x078, 0x08, "unused 0x078"},     {0x0C0, 0x0C, "initrd/cmdline high halves"},
    {0x0CC, 0x70, "unused 0x0CC"},     {0x140, 0x80, "edid_block"},
    {0x1EB, 0x01, "keyboard_shift_state"}, {0x1ED, 0x02, "unused 0x1ED"},
    {0x1EF, 0x01, "uncleared_marker"}, {0x1F0, 0x01, "unused 0x1F0"},
    {0x26C, 0x24, "unused 0x26C"},     {0xCD0, 0x30, "unused 0xCD0"},
    {0xEEC, 0x114, "unused 0xEEC"},
};

TEST(Sanitise, BlockWithMarkerClearIsLeftAsGiven) {
  boot_param_block block, scratch, before;
  fill(block);
  // Has to follow fill, which leaves a nonzero marker that would start the clearing.
  block.uncleared_marker = 0;
  std::memset(&scratch, 0xCC, sizeof scratch);
  before = block;
  sanitise_param_block(&block, &scratch);
  EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
}

TEST(Sanitise, MarkerSetKeepsThePreservedRangesAndZeroesEverythingElse) {
  boot_param_block block, scratch, loader;
  fill(block);
  ASSERT_NE(block.uncleared_marker, 0);
  std::memset(&scratch, 0xCC, sizeof scratch);  // stale scratch must not leak through
  loader = block;
  sanitise_param_block(&block, &scratch);

  auto* got = reinterpret_cast<const u8*>(&block);
  auto* orig = reinterpret_cast<const u8*>(&loader);
  std::vector<bool> keep(sizeof block, false);
  for (const auto& k : kept_ranges) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(std::memcmp(got + k.offset, orig + k.offset, k.length), 0);
    for (u32 i = 0; i < k.length; i++) keep[k.offset + i] = true;
  }
  for (const auto& c : cleared_ranges) {
    SCOPED_TRACE(c.what);
    for (u32 i = 0; i < c.length; i++) EXPECT_EQ(got[c.offset + i], 0) << "at " << c.offset + i;
  }
  // This sweep also catches bytes that neither table names, and stops at the first one instead of
  // reporting each.
  for (usize i = 0; i < sizeof block; i++) {
    if (!keep[i]) {
      ASSERT_EQ(got[i], 0) << "byte " << i << " should be cleared";
    }
  }

  // The keep list leaves out 0x1EF, so the first pass zeroed the marker and a second call returns
  // early.
  boot_param_block once = block;
  sanitise_param_block(&block, &scratch);  // the marker now reads 0
  EXPECT_EQ(std::memcmp(&block, &once, sizeof block), 0);
}

TEST(Sanitise, KeepListCoversExactlyTheKeptRanges) {
  // The stored order (0x290 and 0x13C out of place) must not matter: compare as sets.
  std::vector<bool> from_list(4096, false), from_table(4096, false);
  // One flag per byte makes different splits compare equal: the table's {0x080, 0x40} matches four
  // list entries of 0x10 bytes.
  for (const auto& k : boot_param_keep_list)
    for (u32 i = 0; i < k.length; i++) from_list[k.offset + i] = true;
  for (const auto& k : kept_ranges)
    for (u32 i = 0; i < k.length; i++) from_table[k.offset + i] = true;
  EXPECT_EQ(from_list, from_table);
}

// The last row, 0x80000001, shows that record_type is compared as a whole value, not by its top
// bit.
TEST(BootData, IndirectTargetOccupiedOnlyForAnIndirectRecordOfAnotherType) {
  struct row {
    u32 record_type, inner_type;
    bool occupied;
  } rows[] = {
      {bd_indirect, bd_efi_tables, true},
      {bd_indirect, 0, true},
      {bd_indirect, bd_indirect, false},
      {bd_efi_tables, bd_efi_tables, false},
      {bd_indirect | 1, bd_efi_tables, false},
  };
  for (const auto& r : rows) {
    boot_data_record rec{};
    rec.record_type = r.record_type;
    indirect_payload p{};
    p.inner_type = r.inner_type;
    EXPECT_EQ(indirect_target_occupied(rec, p), r.occupied)
        << std::hex << r.record_type << "/" << r.inner_type;
  }
}

}  // namespace
