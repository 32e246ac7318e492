// Our decoder against an independent one: lengths, ModRM, displacement and immediate
// positions over every one-byte and 0F opcode in representative forms, and over random bytes.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image/guest/decoder.h"
#include "image/guest/opcode_attr.h"

namespace {

using bytes = std::vector<u8>;

// Owns a Capstone handle and one instruction record that every decode reuses. If opening fails,
// insn stays null, which a caller must test first. The destructor frees both, so pass it by
// reference.
struct reference {
  csh handle = 0;
  cs_insn* insn = nullptr;
  explicit reference(bool long_mode) {
    if (cs_open(CS_ARCH_X86, long_mode ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK) return;
    // Must precede cs_malloc, which allocates the detail block only when the option is already on;
    // check reads its offsets from there.
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    insn = cs_malloc(handle);
  }
  ~reference() {
    if (insn) cs_free(insn, 1);
    if (handle) cs_close(&handle);
  }
  // cs_disasm_iter advances the pointer, count and address it is given, so it gets locals.
  bool decode(const bytes& code) {
    const u8* p = code.data();
    size_t n = code.size();
    uint64_t address = 0x1000;
    return cs_disasm_iter(handle, &p, &n, &address, insn);
  }
};

std::string hex(const bytes& code, usize n) {
  std::string s;
  char buf[4];
  for (usize i = 0; i < n && i < code.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", code[i]);
    s += buf;
  }
  return s;
}

// The order of the prefixes does not matter here. Unused slots hold zero, so b must not be zero.
bool has_prefix(const decoded_instruction& d, u8 b) {
  for (int i = 0; i < 4; ++i)
    if (d.prefixes.bytes[i] == b) return true;
  return false;
}

// Absent parts have size zero: C4 E2 79 18 05 gives 3, 66 48 B8 gives 2.
u8 opcode_offset(const decoded_instruction& d) {
  return u8(d.forced_prefix_size + d.prefixes.size + d.rex_prefix.size + d.vex_prefix.size);
}

// The length minus this is the displacement's offset: for 8B 44 24 F8, 4 - 1 = 3.
usize remaining_after_disp(const decoded_instruction& d) {
  return d.displacement.size + d.immediate1.size + d.immediate2.size;
}

// The variant-0 attribute of an escaped opcode: whether a mandatory prefix selects its form.
bool opcode_has_variants(const decoded_instruction& d) {
  if (d.opcode.size < 2 || d.opcode.bytes[0] != 0x0F) return false;
  u32 a = primary_opcode_attr(0x0F);
  // Each lookup takes the previous byte's attribute to choose its table, so 0F 38 xx needs two
  // rounds. Variant 0 returns the entry before a prefix picks a form.
  for (int i = 1; i < d.opcode.size; ++i) a = escape_opcode_attr(d.opcode.bytes[i], 0, a);
  return (a & attr::has_variants) != 0;
}

// Where the decoder deliberately measures differently. Each entry says why; the test
// reports how often each one applied.
struct allowance {
  const char* why;
  bool (*applies)(const decoded_instruction& d, const cs_insn& ref);
};

// Consulted only after a mismatch. The first entry that applies takes the count, so the order
// decides where an input matching several is reported.
const allowance allowances[] = {
    {"66 last, after an F2/F3 that is mandatory for the opcode: the last prefix picks the "
     "variant, the processor takes F2/F3",
     [](const decoded_instruction& d, const cs_insn&) {
       // In F3 66 0F B8 byte 3 is 66, whose entry for B8 is empty, while the processor takes F3
       // and runs POPCNT.
       return d.vex_prefix.size == 0 && d.prefixes.bytes[3] == 0x66 &&
              (has_prefix(d, 0xF2) || has_prefix(d, 0xF3)) && opcode_has_variants(d);
     }},
    {"66 on a near branch in 64-bit code: the decoder takes the 64-bit form's 4-byte offset",
     [](const decoded_instruction& d, const cs_insn&) {
       u8 op = d.opcode.bytes[0];
       // E8, E9 or 0F 80 to 0F 8F. For 66 E8 the decoder counts 1 + 1 + 4 = 6 bytes; a 2-byte
       // offset would give 4.
       bool branch = (d.opcode.size == 1 && (op == 0xE8 || op == 0xE9)) ||
                     (d.opcode.size == 2 && (d.opcode.bytes[1] & 0xF0) == 0x80);
       return d.long_mode && branch && has_prefix(d, 0x66);
     }},
    {"a REX byte before another prefix: the decoder takes one REX, after the legacy prefixes",
     [](const decoded_instruction& d, const cs_insn&) {
       // In 48 66 90 the 66 after the REX lands in the opcode field, so its table entry carries a
       // prefix kind.
       u32 k = primary_opcode_attr(d.opcode.bytes[0]) & attr::prefix_kind_mask;
       return d.long_mode && d.rex_prefix.size && d.opcode.size == 1 && k >= 1 && k <= 12;
     }},
    {"MOV to or from a control or debug register: the processor ignores ModRM.mod, the "
     "decoder measures by it",
     [](const decoded_instruction& d, const cs_insn&) {
       // Covers 0F 20 to 0F 23. ModRM 05 makes the decoder add four displacement bytes, 7 in all,
       // where the processor uses 3.
       return d.opcode.size == 2 && d.opcode.bytes[0] == 0x0F && (d.opcode.bytes[1] & 0xFC) == 0x20;
     }},
    {"UD0 and UD1 take a ModRM byte in the manuals; the reference reads none",
     [](const decoded_instruction& d, const cs_insn&) {
       return d.opcode.size == 2 && (d.opcode.bytes[1] == 0xFF || d.opcode.bytes[1] == 0xB9);
     }},
    {"EVEX compressed displacement: the reference scales the byte by the operand width",
     [](const decoded_instruction& d, const cs_insn& c) {
       // A mismatch is excused only if the reference puts the byte after opcode, ModRM and SIB:
       // for 62 F1 7C 48 58 44 24 F8 that is 4 + 1 + 1 + 1 = 7.
       return d.vex_prefix.size == 4 && d.displacement.size == 1 &&
              c.detail->x86.encoding.disp_offset == opcode_offset(d) + d.opcode.size + 1 +
                                                        d.sib.size;
     }},
    {"66 with F2/F3 on a near branch in 32-bit code: the reference drops the 66",
     [](const decoded_instruction& d, const cs_insn&) {
       u8 op = d.opcode.bytes[0];
       bool branch = (d.opcode.size == 1 && (op == 0xE8 || op == 0xE9)) ||
                     (d.opcode.size == 2 && (d.opcode.bytes[1] & 0xF0) == 0x80);
       return !d.long_mode && branch && has_prefix(d, 0x66) &&
              (has_prefix(d, 0xF2) || has_prefix(d, 0xF3));
     }},
    {"66/F2 0F 78 with a memory operand: the entry is EXTRQ/INSERTQ with two immediates, "
     "the reference reads VMREAD",
     [](const decoded_instruction& d, const cs_insn&) {
       return d.opcode.size == 2 && d.opcode.bytes[1] == 0x78 && d.vex_prefix.size == 0 &&
              (d.prefixes.bytes[3] == 0x66 || d.prefixes.bytes[3] == 0xF2) &&
              (u8(d.modrm.value) >> 6) != 3;
     }},
    {"SHA instructions allow no prefix; under 66 the entry is the EVEX form and the "
     "reference ignores the 66",
     [](const decoded_instruction& d, const cs_insn&) {
       // Reads the raw bytes, so the answer does not rest on the opcode field of a refused decode.
       const u8* op = d.start + opcode_offset(d);
       return d.vex_prefix.size == 0 && d.prefixes.bytes[3] == 0x66 && op[0] == 0x0F &&
              op[1] == 0x38 && op[2] >= 0xC8 && op[2] <= 0xCD;
     }},
    {"REX.W on a near CALL, JMP, Jcc or RET Iw: the reference changes the immediate's size, "
     "the manuals keep Jz and Iw",
     [](const decoded_instruction& d, const cs_insn&) {
       u8 op = d.opcode.bytes[0];
       bool branch = (d.opcode.size == 1 && (op == 0xE8 || op == 0xE9 || op == 0xC2)) ||
                     (d.opcode.size == 2 && (d.opcode.bytes[1] & 0xF0) == 0x80);
       return d.long_mode && branch && (d.rex_prefix.value & 0x08);
     }},
    {"8F with ModRM.reg not 0 is an XOP prefix, which the decoder leaves to POP's form",
     [](const decoded_instruction& d, const cs_insn&) {
       // 8F E8 has (E8 >> 3) & 7 = 5, so it is XOP; POP needs 0.
       return d.opcode.size == 1 && d.opcode.bytes[0] == 0x8F && d.vex_prefix.size == 0 &&
              d.modrm.size && ((u8(d.modrm.value) >> 3) & 7) != 0;
     }},
};

// Gathers the results of many check calls for one mode. A mismatch is either counted by reason in
// allowed or described in faults, and the tests require faults to be empty.
struct comparison {
  std::map<const char*, int> allowed;
  std::vector<std::string> faults;
  std::set<std::string> seen;
  int compared = 0;

  // Describes the first difference found. The order matters: a failed decode has length 0, and the
  // displacement's offset is worked back from the length, so result and length must agree first.
  void check(const bytes& code, bool long_mode, reference& ref) {
    decoded_instruction d;
    int r = decode_instruction(&d, code.data(), int(code.size()), long_mode ? 1 : 0);
    if (!ref.decode(code)) return;  // we accept more than the reference, never less
    ++compared;
    const cs_insn& c = *ref.insn;
    // Both names refer into ref.insn and hold until the next decode. An encoding offset of 0 means
    // the reference saw no such part.
    const cs_x86_encoding& e = c.detail->x86.encoding;
    std::string why;
    char buf[400];
    if (r != 0) {
      std::snprintf(buf, sizeof buf, "result %d, reference %s %s (%u bytes)", r, c.mnemonic,
                    c.op_str, c.size);
      why = buf;
    } else if (d.length != c.size) {
      std::snprintf(buf, sizeof buf, "length %u, reference %u (%s %s)", d.length, c.size,
                    c.mnemonic, c.op_str);
      why = buf;
    } else if (e.modrm_offset && (!d.modrm.size || e.modrm_offset != opcode_offset(d) + d.opcode.size)) {
      std::snprintf(buf, sizeof buf, "ModRM at %u, reference %u (%s)", d.modrm.size ? opcode_offset(d) + d.opcode.size : 0,
                    e.modrm_offset, c.mnemonic);
      why = buf;
    } else if (e.disp_offset && (d.attr & attr::has_moffset)) {
      // The reference reports a memory offset as a displacement.
      s64 offset = d.address_size == 8
                       ? s64(u64(u32(d.immediate1.value)) | u64(u32(d.immediate2.value)) << 32)
                       : d.immediate1.value;
      // A shift by 64 is undefined, so 8 bytes get their own mask. The narrower masks, FFFF for 2
      // bytes, drop any sign extension before comparing.
      u64 mask = d.address_size == 8 ? ~0ull : (1ull << (8 * d.address_size)) - 1;
      if (e.disp_offset != opcode_offset(d) + d.opcode.size ||
          (u64(offset) & mask) != (u64(c.detail->x86.disp) & mask)) {
        std::snprintf(buf, sizeof buf, "memory offset %llx, reference %llx (%s)",
                      (unsigned long long)offset, (unsigned long long)c.detail->x86.disp,
                      c.mnemonic);
        why = buf;
      }
    } else if (e.disp_offset && (!d.displacement.size ||
                                 e.disp_offset != d.length - remaining_after_disp(d) ||
                                 s64(d.displacement.value) != c.detail->x86.disp)) {
      // Offsets and values only: the reference's displacement size follows the operand size.
      std::snprintf(buf, sizeof buf, "displacement %d (%u bytes), reference %lld at %u (%s)",
                    d.displacement.value, d.displacement.size, (long long)c.detail->x86.disp,
                    e.disp_offset, c.mnemonic);
      why = buf;
    } else if (e.imm_offset && !d.immediate1.size && !d.immediate2.size) {
      std::snprintf(buf, sizeof buf, "no immediate, reference one at %u (%s)", e.imm_offset, c.mnemonic);
      why = buf;
    }
    if (why.empty()) return;
    for (const allowance& a : allowances)
      if (a.applies(d, c)) {
        allowed[a.why]++;
        return;
      }
    // One example per prefix-and-opcode bytes, so a wrong row shows once.
    std::string key = hex(code, d.opcode.size ? opcode_offset(d) + d.opcode.size : 4);
    // The insert comes first, so keys are recorded even when the list is full at 80. Without a
    // decoded opcode, the first four bytes form the key.
    if (seen.insert(key).second && faults.size() < 80)
      faults.push_back(std::string(long_mode ? "64: " : "32: ") + hex(code, c.size) + ": " + why);
  }

  void report() const {
    for (const auto& [why, n] : allowed) std::printf("  allowed %6d: %s\n", n, why);
    std::printf("  compared %d\n", compared);
  }
};

// The tables are filled at run time, so this must precede the first lookup.
class DecoderDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { opcode_tables_fill(); }
};

// Prefix sets, escapes and ModRM/SIB/displacement forms that together reach every way the
// decoder measures an instruction.
const bytes prefix_sets[] = {{},     {0x66}, {0x67}, {0xF3}, {0xF2}, {0xF0}, {0x2E},
                             {0x48}, {0x41}, {0x66, 0x48}, {0x66, 0x67}, {0x64, 0x66},
                             {0xF3, 0x66}, {0xF2, 0x66}};
const bytes escapes[] = {{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}};
// 00 to 38 step ModRM.reg through 0 to 7, which reaches each member of an opcode group. The longer
// forms add disp8, disp32 and SIB, and 06 34 12 is a disp16 under 16-bit addressing.
const bytes operand_forms[] = {
    {0xC0}, {0xD1}, {0x00}, {0x08}, {0x10}, {0x18}, {0x20}, {0x28}, {0x30}, {0x38},
    {0x05, 0x78, 0x56, 0x34, 0x12}, {0x04, 0x24}, {0x04, 0x25, 0x78, 0x56, 0x34, 0x12},
    {0x44, 0x24, 0xF8}, {0x4C, 0x8D, 0x10}, {0x80, 0x78, 0x56, 0x34, 0x12},
    {0x84, 0xC8, 0x00, 0x01, 0x00, 0x00}, {0x06, 0x34, 0x12}, {0xF8}, {0xE8}};

// In 64-bit code this is 14 * 4 * 256 * 20 = 286720 inputs. In 32-bit code three prefix sets drop
// out, which leaves 225280.
void run_forms(comparison& cmp, bool long_mode, reference& ref) {
  for (const bytes& pre : prefix_sets) {
    // Outside 64-bit code 40 to 4F are complete INC and DEC instructions, so the bytes after them
    // would go untested.
    if (!long_mode && (pre.size() && (pre.back() & 0xF0) == 0x40)) continue;
    for (const bytes& esc : escapes)
      for (int op = 0; op < 256; ++op)
        for (const bytes& form : operand_forms) {
          bytes code = pre;
          code.insert(code.end(), esc.begin(), esc.end());
          code.push_back(u8(op));
          code.insert(code.end(), form.begin(), form.end());
          // Fifteen bytes keep both decoders from running short. The fill bytes 21, 32, 43 and so
          // on all differ, so a field read from the wrong place shows a wrong value.
          for (u8 fill = 0x21; code.size() < 15; fill += 0x11) code.push_back(fill);
          cmp.check(code, long_mode, ref);
        }
  }
}

TEST_F(DecoderDifferential, EveryOneAndTwoByteOpcodeInRepresentativeForms) {
  for (bool long_mode : {true, false}) {
    reference ref(long_mode);
    ASSERT_TRUE(ref.insn);
    comparison cmp;
    run_forms(cmp, long_mode, ref);
    std::printf("%d-bit code:\n", long_mode ? 64 : 32);
    cmp.report();
    // Inputs the reference rejects are skipped silently, so this floor keeps the test from passing
    // on too few comparisons.
    EXPECT_GT(cmp.compared, 50000);
    EXPECT_TRUE(cmp.faults.empty()) << [&] {
      std::string s;
      for (const auto& f : cmp.faults) s += f + "\n";
      return s;
    }();
  }
}

// The byte after C4, C5 or 62 has its top two bits set in every lead, so 32-bit code also reads
// VEX or EVEX and not LES, LDS or BOUND.
TEST_F(DecoderDifferential, VexAndEvexForms) {
  // Every map and pp with a register and a memory operand; W and L both ways.
  const bytes vex_leads[] = {{0xC5, 0xF8}, {0xC5, 0xF9}, {0xC5, 0xFA}, {0xC5, 0xFB}, {0xC5, 0xFD},
                             {0xC4, 0xE1, 0x79}, {0xC4, 0xE2, 0x79}, {0xC4, 0xE3, 0x79},
                             {0xC4, 0xE2, 0xF9}, {0xC4, 0xE3, 0xF9}, {0xC4, 0xE2, 0x78},
                             {0xC4, 0xE2, 0x7B}, {0xC4, 0xE2, 0x7A}, {0xC4, 0xE3, 0x7B},
                             {0x62, 0xF1, 0x7C, 0x48}, {0x62, 0xF1, 0xFD, 0x48},
                             {0x62, 0xF2, 0x7D, 0x48}, {0x62, 0xF3, 0x7D, 0x48},
                             {0x62, 0xF2, 0x7E, 0x48}, {0x62, 0xF1, 0x7E, 0x48}};
  for (bool long_mode : {true, false}) {
    reference ref(long_mode);
    comparison cmp;
    for (const bytes& lead : vex_leads)
      for (int op = 0; op < 256; ++op)
        for (const bytes& form : operand_forms) {
          bytes code = lead;
          code.push_back(u8(op));
          code.insert(code.end(), form.begin(), form.end());
          for (u8 fill = 0x21; code.size() < 15; fill += 0x11) code.push_back(fill);
          cmp.check(code, long_mode, ref);
        }
    std::printf("%d-bit code, VEX/EVEX:\n", long_mode ? 64 : 32);
    cmp.report();
    EXPECT_TRUE(cmp.faults.empty()) << [&] {
      std::string s;
      for (const auto& f : cmp.faults) s += f + "\n";
      return s;
    }();
  }
}

// The fixed seed makes failures repeatable. The generator runs on from the 64-bit pass into the
// 32-bit one, so the modes see different bytes.
TEST_F(DecoderDifferential, RandomBytes) {
  std::mt19937_64 rng(0x5eed);
  for (bool long_mode : {true, false}) {
    reference ref(long_mode);
    comparison cmp;
    bytes code(15);
    for (int i = 0; i < 400000; ++i) {
      for (u8& b : code) b = u8(rng());
      cmp.check(code, long_mode, ref);
    }
    std::printf("%d-bit code, random:\n", long_mode ? 64 : 32);
    cmp.report();
    EXPECT_TRUE(cmp.faults.empty()) << [&] {
      std::string s;
      for (const auto& f : cmp.faults) s += f + "\n";
      return s;
    }();
  }
}

}  // namespace
