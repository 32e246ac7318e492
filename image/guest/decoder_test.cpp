/*
 * Checks the decoder against hand-written byte sequences, then against every cut-off of several
 * thousand generated instructions. The fixture fills the opcode tables, which has to happen before
 * the first lookup; the tests then hand over bytes in one call or step by step and inspect the
 * record left behind. The parameterised table covers results and sizes, and the tests after it
 * look at single fields, repeated calls and length limits. The last one places the bytes against
 * an unreadable page, so that a read past the end faults.
 */
#include "image/guest/decoder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/guest/opcode_attr.h"

namespace {

using bytes = std::vector<u8>;

class DecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { opcode_tables_fill(); }
};

// The record keeps pointers into code, and callers may pass a temporary, so start, end and cursor
// must not be followed after the call; the decoded fields stay usable.
int decode(decoded_instruction* insn, const bytes& code, int mode = 1) {
  return decode_instruction(insn, code.data(), int(code.size()), mode);
}

TEST_F(DecoderTest, LookupsFollowTheTableStructure) {
  EXPECT_EQ(attr_escape_id(escape_opcode_attr(0x38, 0, primary_opcode_attr(0x0F))), 2u);
  u32 f7 = primary_opcode_attr(0xF7);
  // C8 has ModRM.reg 1, a TEST form with an immediate; D0 has reg 2, NOT, which has none.
  EXPECT_EQ(group_opcode_attr(0xC8, 0, f7), attr::has_modrm | (6u << attr::imm_shift));
  EXPECT_EQ(group_opcode_attr(0xD0, 0, f7), attr::has_modrm);
  for (int x = 0; x < 256; ++x) EXPECT_EQ(vex_opcode_attr(u8(x), 4, 0), 0u) << x;
  // 32 does not fit VEX's five-bit map field, nor 4 its two-bit pp field; both give an empty
  // entry.
  EXPECT_EQ(vex_opcode_attr(0x58, 32, 0), 0u);
  EXPECT_EQ(vex_opcode_attr(0x58, 1, 4), 0u);
  EXPECT_NE(vex_opcode_attr(0x58, 1, 1) & attr::vex_ok, 0u);
  // The numbers match the VEX pp field: 1 for 66, 2 for F3, 3 for F2. F0 selects no variant and
  // gives 0.
  EXPECT_EQ(prefix_variant_id(0xF0), 0);
  EXPECT_EQ(prefix_variant_id(0xF2), 3);
  EXPECT_EQ(prefix_variant_id(0x66), 1);
  EXPECT_EQ(prefix_variant_id(0xF3), 2);
}

TEST_F(DecoderTest, VariantTablesReplaceTheEntry) {
  // 0F 70 takes an immediate in every form; 66 0F 78 (EXTRQ) has two, plain 0F 78 none.
  u32 esc = primary_opcode_attr(0x0F);
  EXPECT_NE(escape_opcode_attr(0x78, 0, esc) & attr::has_variants, 0u);
  EXPECT_NE(escape_opcode_attr(0x78, 1, esc) & attr::second_imm_byte, 0u);
  // A prefix the row does not name is ignored: the plain form, but not under VEX.
  EXPECT_EQ(escape_opcode_attr(0x78, 2, esc), attr::has_modrm);
  // The entry lacks vex_ok, the flag that the test before this one finds on 58, so VEX cannot use
  // this opcode.
  EXPECT_EQ(vex_opcode_attr(0x78, 1, 2), attr::has_modrm);
  // 66 0F B8 is neither JMPE nor POPCNT.
  EXPECT_EQ(escape_opcode_attr(0xB8, 1, esc), 0u);
  EXPECT_EQ(escape_opcode_attr(0xB8, 2, esc), attr::has_modrm);
  // A form the prefix does not change keeps its plain entry.
  EXPECT_EQ(escape_opcode_attr(0xAF, 1, esc), escape_opcode_attr(0xAF, 0, esc));
}

// One row of the table. A failed decode is expected to leave length 0, while the two sizes are
// compared in that case too.
struct decode_case {
  // Becomes part of the test's name, so it must be unique and use letters, digits and underscores.
  const char* name;
  bytes code;
  int mode;
  int result;
  int length;
  int operand_size;
  int address_size;
};

// Only results and sizes; fields that matter are checked in the tests after this one.
const decode_case decode_cases[] = {
    {"in_al_dx", {0xEC}, 1, 0, 1, 4, 8},
    {"in_ax_dx", {0x66, 0xED}, 1, 0, 2, 2, 8},
    {"rep_insw", {0xF3, 0x66, 0x6D}, 1, 0, 3, 2, 8},
    {"repeated_66_toggles_once", {0x66, 0x66, 0xED}, 1, 0, 3, 2, 8},
    {"in_imm_without_port", {0xE4}, 1, decode_err_short, 0, 4, 8},
    {"out_imm", {0xE6, 0x80}, 0, 0, 2, 4, 4},
    {"mov_rax_imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 10, 8, 8},
    {"mov_eax_imm32_in_32bit", {0xB8, 1, 2, 3, 4}, 0, 0, 5, 4, 4},
    {"mov_ax_imm16", {0x66, 0xB8, 1, 2}, 1, 0, 4, 2, 8},
    {"push_imm8_is_64bit", {0x6A, 0x10}, 1, 0, 2, 8, 8},
    {"push_imm32", {0x68, 1, 2, 3, 4}, 1, 0, 5, 4, 8},
    {"enter", {0xC8, 0x10, 0x00, 0x01}, 1, 0, 4, 4, 8},
    {"vex3_rip_relative", {0xC4, 0xE2, 0x79, 0x18, 0x05, 0, 0, 0, 0}, 1, 0, 9, 4, 8},
    {"bound_in_32bit", {0x62, 0x05, 1, 2, 3, 4}, 0, 0, 6, 4, 4},
    {"test_f6_0_has_imm", {0xF6, 0xC0, 0x7F}, 1, 0, 3, 4, 8},
    {"not_f6_2_no_imm", {0xF6, 0xD0}, 1, 0, 2, 4, 8},
    {"addr32_in_64bit", {0x67, 0x8B, 0x00}, 1, 0, 3, 4, 4},
    {"addr32_twice_still_4", {0x67, 0x67, 0x8B, 0x00}, 1, 0, 4, 4, 4},
    {"addr16_modrm_disp16", {0x67, 0x8B, 0x06, 0x34, 0x12}, 0, 0, 5, 4, 2},
    {"addr16_has_no_sib", {0x67, 0x8B, 0x04}, 0, 0, 3, 4, 2},
    {"fifteen_prefixes", bytes(15, 0x66), 1, decode_err_short, 0, 4, 8},
    {"mov_moffs64", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 9, 4, 8},
    {"mov_moffs32_in_32bit", {0xA1, 1, 2, 3, 4}, 0, 0, 5, 4, 4},
    {"mov_moffs16", {0x67, 0xA1, 1, 2}, 0, 0, 4, 4, 2},
    {"far_call_32bit", {0x9A, 1, 2, 3, 4, 5, 6}, 0, 0, 7, 4, 4},
    {"far_call_16bit", {0x66, 0x9A, 1, 2, 5, 6}, 0, 0, 6, 2, 4},
    {"far_call_rex_w_has_no_encoding", {0x48, 0x9A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1,
     decode_err_short, 0, 8, 8},
    {"vex_only_without_vex", {0x66, 0x0F, 0x38, 0x0C, 0xC0}, 1, decode_err_invalid, 0, 2, 8},
    {"vex_prefix_on_legacy_opcode", {0xC5, 0xF8, 0xA2}, 1, decode_err_invalid, 0, 4, 8},
    {"evex_only_under_vex", {0xC4, 0xE1, 0x79, 0x7A, 0xC0}, 1, decode_err_invalid, 0, 4, 8},
    {"vex_group_form", {0xC5, 0xF9, 0x71, 0xD0, 0x04}, 1, 0, 5, 4, 8},
    {"vex_group_member_without_vex", {0xC5, 0xF9, 0x71, 0xC0, 0x04}, 1, decode_err_invalid, 0,
     4, 8},
    {"evex_in_64bit", {0x62, 0xF1, 0x7C, 0x48, 0x58, 0xC1}, 1, 0, 6, 4, 8},
    {"vex2_in_32bit", {0xC5, 0xF8, 0x77}, 0, 0, 3, 4, 4},
    {"lds_in_32bit", {0xC5, 0x05, 1, 2, 3, 4}, 0, 0, 6, 4, 4},
    {"sib_disp32_base5", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 1, 0, 7, 4, 8},
    {"call_rel32_64bit", {0xE8, 1, 2, 3, 4}, 1, 0, 5, 8, 8},
    {"mode_2_is_64bit", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 2, 0, 10, 8, 8},
    {"mode_3_is_32bit", {0x48, 0x90}, 3, 0, 1, 4, 4},
};

class DecodeCases : public DecoderTest, public ::testing::WithParamInterface<decode_case> {};

TEST_P(DecodeCases, ResultAndSizes) {
  const decode_case& c = GetParam();
  decoded_instruction insn;
  EXPECT_EQ(decode(&insn, c.code, c.mode), c.result);
  EXPECT_EQ(insn.length, c.length);
  // Sizes are checked on failure as well: the far call with REX.W shows 8 when its bytes run out,
  // but fifteen 66 bytes still show 4.
  EXPECT_EQ(insn.operand_size, c.operand_size);
  EXPECT_EQ(insn.address_size, c.address_size);
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodeCases, ::testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, LastPrefixEndsUpInByteThree) {
  decoded_instruction insn;
  ASSERT_EQ(decode(&insn, {0x66, 0xED}), 0);
  // A lone prefix appears twice: in its own slot 0 and again as the last one in byte 3.
  EXPECT_EQ(bytes(insn.prefixes.bytes, insn.prefixes.bytes + 4), (bytes{0x66, 0, 0, 0x66}));
  ASSERT_EQ(decode(&insn, {0xF3, 0x66, 0x6D}), 0);
  EXPECT_EQ(bytes(insn.prefixes.bytes, insn.prefixes.bytes + 4), (bytes{0xF3, 0x66, 0, 0x66}));
  EXPECT_EQ(insn.prefixes.size, 2);
  ASSERT_EQ(decode(&insn, {0x66, 0x66, 0xED}), 0);
  // The size counts bytes, not distinct values, since it feeds the length.
  EXPECT_EQ(insn.prefixes.size, 2);
  // Four distinct, then the second again: it moves to byte 3 and the old byte 3 takes its place.
  ASSERT_EQ(decode(&insn, {0x2E, 0x66, 0xF3, 0x67, 0x66, 0x90}), 0);
  EXPECT_EQ(bytes(insn.prefixes.bytes, insn.prefixes.bytes + 4), (bytes{0x2E, 0x67, 0xF3, 0x66}));
  EXPECT_EQ(insn.prefixes.size, 5);
  // A fifth distinct prefix is not consumed as a prefix: it is read again as the opcode.
  ASSERT_EQ(decode(&insn, {0x2E, 0x66, 0xF3, 0x67, 0xF0, 0x90}, 0), 0);
  EXPECT_EQ(insn.prefixes.size, 4);
  EXPECT_EQ(insn.opcode.bytes[0], 0xF0);
  EXPECT_EQ(insn.length, 5);
}

TEST_F(DecoderTest, ImmediatesAndDisplacementValues) {
  decoded_instruction insn;
  ASSERT_EQ(decode(&insn, {0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), 0);
  // An 8-byte immediate is split little-endian: the low half in immediate1, the high half in
  // immediate2.
  EXPECT_EQ(u32(insn.immediate1.value), 0x55667788u);
  EXPECT_EQ(u32(insn.immediate2.value), 0x11223344u);
  EXPECT_EQ(insn.immediate1.size, 4);
  EXPECT_EQ(insn.immediate2.size, 4);
  ASSERT_EQ(decode(&insn, {0xC8, 0x10, 0x00, 0x01}), 0);
  EXPECT_EQ(insn.immediate1.value, 16);
  EXPECT_EQ(insn.immediate2.value, 1);
  ASSERT_EQ(decode(&insn, {0x6A, 0xF0}), 0);
  EXPECT_EQ(insn.immediate1.value, -16);
  ASSERT_EQ(decode(&insn, {0x8B, 0x44, 0x24, 0xF8}), 0);
  // ModRM 44 has mod 1 and rm 4, which calls for a SIB byte and a one-byte displacement; F8
  // extends to -8.
  EXPECT_EQ(insn.sib.value, 0x24);
  EXPECT_EQ(insn.displacement.value, -8);
  EXPECT_EQ(insn.displacement.size, 1);
  ASSERT_EQ(decode(&insn, {0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0xF0}, 0), 0);
  EXPECT_EQ(u32(insn.immediate1.value), 0x12345678u);
  EXPECT_EQ(insn.immediate2.value, 0xF000);  // the selector is not sign-extended
  ASSERT_EQ(decode(&insn, {0x66, 0xE5, 0x80}), 0);
  EXPECT_EQ(insn.immediate1.value, -128);  // a port number is the caller's to mask
}

TEST_F(DecoderTest, ForcedEmulationPrefixCountsInTheLength) {
  decoded_instruction insn;
  for (const char* tag : {"xen", "qzb"}) {
    bytes code{0x0F, 0x0B, u8(tag[0]), u8(tag[1]), u8(tag[2]), 0xEC};
    ASSERT_EQ(decode(&insn, code), 0) << tag;
    EXPECT_EQ(insn.forced_prefix_size, 5);
    EXPECT_EQ(insn.length, 6);
    EXPECT_EQ(insn.opcode.bytes[0], 0xEC);
  }
  // Only one is skipped: the second is UD2 followed by letters.
  bytes twice{0x0F, 0x0B, 'x', 'e', 'n', 0x0F, 0x0B, 'x', 'e', 'n', 0xEC};
  ASSERT_EQ(decode(&insn, twice), 0);
  // Five bytes skipped plus the two of UD2; the letters after it are not part of this instruction.
  EXPECT_EQ(insn.length, 7);
  // Cut short, the bytes are UD2.
  ASSERT_EQ(decode(&insn, {0x0F, 0x0B, 'x', 'e'}), 0);
  EXPECT_EQ(insn.forced_prefix_size, 0);
  EXPECT_EQ(insn.length, 2);
}

TEST_F(DecoderTest, RipRelative) {
  decoded_instruction insn;
  ASSERT_EQ(decode(&insn, {0xC4, 0xE2, 0x79, 0x18, 0x05, 0, 0, 0, 0}), 0);
  EXPECT_EQ(insn.vex_prefix.size, 3);
  // The VEX prefix names the opcode map, so no escape bytes are left to count.
  EXPECT_EQ(insn.opcode.size, 1);
  // ModRM 05, mod 0 with rm 5, is the RIP-relative form in 64-bit code.
  EXPECT_EQ(uses_rip_relative(&insn), 1);
  ASSERT_EQ(decode(&insn, {0x8B, 0x05, 0, 0, 0, 0}, 0), 0);
  EXPECT_EQ(uses_rip_relative(&insn), 0);  // absolute disp32 outside 64-bit code
  ASSERT_EQ(decode(&insn, {0x8B, 0x04, 0x25, 0, 0, 0, 0}), 0);
  // Here rm is 4, and SIB 25 with base 5 under mod 0 gives an absolute address, even in 64-bit
  // code.
  EXPECT_EQ(uses_rip_relative(&insn), 0);
  ASSERT_EQ(decode(&insn, {0xEC}), 0);
  EXPECT_EQ(uses_rip_relative(&insn), 0);
}

TEST_F(DecoderTest, Vex2MakesUpAThirdByte) {
  decoded_instruction insn;
  ASSERT_EQ(decode(&insn, {0xC5, 0xF9, 0x6F, 0xC1}), 0);  // VMOVDQA under 66
  EXPECT_EQ(insn.vex_prefix.size, 2);
  // The third byte is F9 with its top bit cleared, F9 & 7F = 79, which puts vvvv, L and pp where a
  // three-byte VEX has them. The size stays 2, so it does not count in the length.
  EXPECT_EQ(insn.vex_prefix.bytes[2], 0x79);
  EXPECT_EQ(insn.length, 4);
}

TEST_F(DecoderTest, StepsRunTheirPredecessors) {
  bytes code{0x66, 0x81, 0xC0, 0x34, 0x12};
  decoded_instruction insn;
  decoder_init(&insn, code.data(), int(code.size()), 1);
  // C0 has no SIB byte, but the step still succeeds and pulls in prefixes, opcode and ModRM first.
  ASSERT_EQ(decode_sib(&insn), 0);
  EXPECT_TRUE(insn.prefixes.decoded && insn.opcode.decoded && insn.modrm.decoded);
  EXPECT_FALSE(insn.immediate1.decoded);
  EXPECT_EQ(insn.length, 0);
  ASSERT_EQ(decode_length(&insn), 0);
  // 66 makes the immediate two bytes: 1 + 1 + 1 + 2 = 5.
  EXPECT_EQ(insn.length, 5);
  EXPECT_EQ(insn.immediate1.value, 0x1234);
}

TEST_F(DecoderTest, AnInvalidEncodingStaysInvalidWhenAskedAgain) {
  // VEX.66.0F 71 /0 does not exist: the group lookup refuses it after reading ModRM.
  bytes code{0xC5, 0xF9, 0x71, 0xC0, 0x04};
  decoded_instruction insn;
  decoder_init(&insn, code.data(), int(code.size()), 1);
  EXPECT_EQ(decode_modrm(&insn), decode_err_invalid);
  // The refusal leaves attr at 0, and a later step has to report the same error rather than
  // measure on from the ModRM already read.
  EXPECT_EQ(insn.attr, 0u);
  EXPECT_EQ(decode_length(&insn), decode_err_invalid);
  EXPECT_EQ(insn.length, 0);
}

TEST_F(DecoderTest, AShortReadIsRepeatable) {
  bytes code{0x48, 0xB8, 1, 2, 3, 4, 5};
  decoded_instruction insn;
  decoder_init(&insn, code.data(), int(code.size()), 1);
  EXPECT_EQ(decode_immediates(&insn), decode_err_short);
  EXPECT_EQ(decode_immediates(&insn), decode_err_short);
  // REX and opcode take two bytes. The first four of the eight immediate bytes were there, but the
  // cursor is not left halfway through the immediate, so a retry starts from the same place.
  EXPECT_EQ(insn.cursor, code.data() + 2);
}

TEST_F(DecoderTest, LengthIsClampedToZeroToFifteen) {
  bytes code(32, 0x90);
  decoded_instruction insn;
  decoder_init(&insn, code.data(), -5, 1);
  // A negative length becomes 0, so the first byte is already out of reach.
  EXPECT_EQ(insn.end, insn.start);
  EXPECT_EQ(decode_length(&insn), decode_err_short);
  EXPECT_EQ(decode_instruction(&insn, code.data(), -1, 1), decode_err_short);
  decoder_init(&insn, code.data(), 100, 1);
  EXPECT_EQ(insn.end, insn.start + 15);
  // Fifteen prefixes and the opcode past them: the sixteenth byte is out of reach.
  bytes long_one(15, 0x2E);
  long_one.push_back(0x90);
  EXPECT_EQ(decode_instruction(&insn, long_one.data(), int(long_one.size()), 1), decode_err_short);
}

// Valid encodings of every one-byte and 0F opcode with a few ModRM forms, in both modes.
std::vector<std::pair<bytes, int>> valid_encodings() {
  std::vector<std::pair<bytes, int>> out;
  const bytes tails[] = {{0xC0}, {0x00}, {0x05}, {0x44, 0x24, 0x08}, {0x84, 0x24}, {0x80}};
  const bytes leads[] = {{}, {0x66}, {0x67}, {0xF3}, {0x48}, {0x0F}, {0x66, 0x0F}, {0x0F, 0x38},
                         {0x66, 0x0F, 0x3A}, {0xC5, 0xF9}, {0x62, 0xF1, 0x7C, 0x48}};
  for (int mode : {0, 1})
    for (const bytes& lead : leads)
      for (int op = 0; op < 256; ++op)
        for (const bytes& tail : tails) {
          bytes code = lead;
          code.push_back(u8(op));
          code.insert(code.end(), tail.begin(), tail.end());
          code.resize(15, 0x11);
          decoded_instruction insn;
          // Instructions behind a forced prefix are left out, since the prefix's first two bytes
          // alone decode as UD2 and would not run out.
          if (decode_instruction(&insn, code.data(), 15, mode) != 0 || insn.forced_prefix_size)
            continue;
          code.resize(insn.length);
          out.emplace_back(code, mode);
        }
  return out;
}

// Every proper prefix of a valid instruction, ending at an unreadable page, runs out of bytes
// without touching that page.
TEST_F(DecoderTest, ProperPrefixesAgainstAGuardPageRunOut) {
  long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<u8*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  // The second page becomes inaccessible, so reading even one byte past the end stops the test
  // with a fault.
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  u8* guard = area + page;
  auto encodings = valid_encodings();
  // At most 2 * 11 * 256 * 6 = 33792 encodings are tried; the floor catches a generator that
  // yields almost none.
  ASSERT_GT(encodings.size(), 3000u);
  for (const auto& [code, mode] : encodings)
    for (usize k = 0; k < code.size(); ++k) {
      // The k bytes end exactly at the guard page. With k = 0 nothing is copied and the start
      // pointer itself is unreadable.
      std::memcpy(guard - k, code.data(), k);
      decoded_instruction insn;
      // Must be short and not invalid: the bytes seen so far can still become a valid instruction.
      ASSERT_EQ(decode_instruction(&insn, guard - k, int(k), mode), decode_err_short)
          << "mode " << mode << ", " << k << " of " << code.size() << " bytes, first "
          << int(code[0]);
    }
  munmap(area, 2 * page);
}

}  // namespace
