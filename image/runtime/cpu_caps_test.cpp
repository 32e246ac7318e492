/*
 * Runs the capability probe against a scripted fake processor and compares the resulting words,
 * single capability answers and side effects with what the script implies. The probe keeps its
 * result in globals, so the fixture clears those and the fake around each test, and tests that
 * loop over cases call SetUp again for each case. A test scripts the fake first and queries
 * afterwards, because the first query fixes the answers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "image/arch/control_regs.h"
#include "image/runtime/cpu_caps.h"
#include "testing/fakes/fake_hw.h"

namespace {

using words = std::array<u32, cpu_cap_word_count>;

class CpuCaps : public ::testing::Test {
 protected:
  // Clearing the flag lets the next query probe again. The words need clearing too, since the
  // probe ORs into some and leaves others alone when a leaf is out of reach.
  void SetUp() override {
    fake::reset();
    std::memset(cpu_cap_words, 0, sizeof cpu_cap_words);
    cpu_caps_probed = 0;
  }
  void TearDown() override { SetUp(); }
  words probe() {
    cpu_caps_probe_once();
    words w;
    std::memcpy(w.data(), cpu_cap_words, sizeof w);
    return w;
  }
};

constexpr u32 leaf1_edx = 0x178BFBFF, leaf1_ecx = 0x7ED8320B | (1u << 30);
constexpr u32 leaf7_ecx = 0x0040069C;
constexpr u32 ext1_ecx = 0x75C237FF, ext1_edx = 0x2FD3FBFF;

struct scenario {
  const char* name;
  bool has_cpuid;
  bool fpu;
  u32 max_leaf;
  u32 max_ext;
  bool sme_bit;  // CPUID 0x8000001F EBX bit 31
  words expect;
};

// The words not named here stay zero, so comparing whole arrays also shows that the probe wrote
// nowhere else.
words make(u32 w0, u32 w1, u32 w4, u32 w6, u32 w8, u32 w16) {
  words w{};
  w[0] = w0, w[1] = w1, w[4] = w4, w[6] = w6, w[8] = w8, w[16] = w16;
  return w;
}

// The two out-of-range rows pin down which check guards which word: a basic maximum of 0x10000
// fails the leaf 1 range but passes the test for leaf 7, so word 0 keeps the x87 bit while word 16
// is filled.
TEST_F(CpuCaps, WordsFromScriptedCpuidAnswers) {
  const scenario rows[] = {
      {"no CPUID", false, true, 0x16, 0x80000021, true, make(1, 0, 0, 0, 0, 0)},
      {"no CPUID, no FPU", false, false, 0x16, 0x80000021, true, make(0, 0, 0, 0, 0, 0)},
      {"max leaf 0", true, true, 0, 0, false, make(1, 0, 0, 0, 0, 0)},
      {"leaf 1 only", true, false, 1, 0x80000001, false,
       make(leaf1_edx, ext1_edx, leaf1_ecx, ext1_ecx, 0, 0)},
      {"ext max 0x8000001E", true, true, 0xD, 0x8000001E, true,
       make(leaf1_edx, ext1_edx, leaf1_ecx, ext1_ecx, 0, leaf7_ecx)},
      {"ext max 0x8000001F", true, true, 0xD, 0x8000001F, true,
       make(leaf1_edx, ext1_edx, leaf1_ecx, ext1_ecx, 1u << 5, leaf7_ecx)},
      {"0x8000001F without bit 31", true, true, 0xD, 0x8000001F, false,
       make(leaf1_edx, ext1_edx, leaf1_ecx, ext1_ecx, 0, leaf7_ecx)},
      {"basic max out of range", true, true, 0x10000, 0x80000008, false,
       make(1, ext1_edx, 0, ext1_ecx, 0, leaf7_ecx)},
      {"ext max out of range", true, true, 6, 0x80010000, true,
       make(leaf1_edx, 0, leaf1_ecx, 0, 1u << 5, 0)},
      {"no ext leaves", true, true, 6, 0x80000000, true, make(leaf1_edx, 0, leaf1_ecx, 0, 0, 0)},
  };
  for (const auto& s : rows) {
    SCOPED_TRACE(s.name);
    SetUp();
    auto& c = fake::cpu();
    c.has_cpuid = s.has_cpuid;
    c.fpu_present = s.fpu;
    // Every leaf gets an answer even where the row's maximum excludes it, so a read beyond the
    // maximum would show up in the words.
    c.set_cpuid(0, {s.max_leaf, 0x68747541, 0x444D4163, 0x69746E65});
    c.set_cpuid(1, {0x00A20F12, 0x00100800, leaf1_ecx, leaf1_edx});
    c.set_cpuid(7, {0, 0x219C97A9, leaf7_ecx, 0});
    c.set_cpuid(0x80000000, {s.max_ext, 0, 0, 0});
    c.set_cpuid(0x80000001, {0, 0, ext1_ecx, ext1_edx});
    c.set_cpuid(0x8000001F, {0x1, s.sme_bit ? 0x80000000u : 0u, 0, 0});
    EXPECT_EQ(probe(), s.expect);
    if (!s.has_cpuid) {
      EXPECT_TRUE(c.cpuid_log.empty());
    }
  }
}

TEST_F(CpuCaps, CapabilityNumbersAnswerFromTheWords) {
  auto& c = fake::cpu();
  c.set_cpuid(0, {1, 0, 0, 0});
  c.set_cpuid(1, {0, 0, 1u << 30, 1u << 4});
  c.set_cpuid(0x80000000, {0x8000001F, 0, 0, 0});
  c.set_cpuid(0x8000001F, {0, 1u << 31, 0, 0});
  EXPECT_TRUE(cpu_cap_present(cap_tsc));
  EXPECT_TRUE(cpu_cap_present(cap_rdrand));
  EXPECT_TRUE(cpu_cap_present(cap_page_coherent));
  EXPECT_FALSE(cpu_cap_present(cap_fpu));  // leaf 1 EDX replaced the x87 probe's bit
  EXPECT_FALSE(cpu_cap_present(-1));
  // 22 * 32 = 704 is the first number past the last word.
  EXPECT_FALSE(cpu_cap_present(cpu_cap_word_count * 32));
}

TEST_F(CpuCaps, ProbesOnlyOnFirstDemand) {
  auto& c = fake::cpu();
  c.set_cpuid(0, {1, 0, 0, 0});
  c.set_cpuid(1, {0, 0, 0, 1u << 4});
  EXPECT_TRUE(cpu_cap_present(cap_tsc));
  auto queries = c.cpuid_log;
  int fninits = c.fninit_count;
  // The changed answer must go unnoticed: the capability stays present and neither the CPUID log
  // nor the fninit count moves.
  c.set_cpuid(1, {0, 0, 0, 0});
  EXPECT_TRUE(cpu_cap_present(cap_tsc));
  EXPECT_EQ(c.cpuid_log, queries);
  EXPECT_EQ(c.fninit_count, fninits);
}

TEST_F(CpuCaps, X87ProbeClearsEmAndTsFirst) {
  for (u64 bits : {cr0_ts, cr0_em, cr0_ts | cr0_em}) {
    SCOPED_TRACE(bits);
    SetUp();
    auto& c = fake::cpu();
    // Without CPUID no leaf overwrites word 0, so the x87 result can be read through cap_fpu.
    c.has_cpuid = false;
    c.cr0 = 0x80050033 | bits;
    EXPECT_TRUE(cpu_cap_present(cap_fpu));
    EXPECT_EQ(c.cr0, 0x80050033u);
    EXPECT_EQ(c.x87_faults, 0);
  }
}

TEST_F(CpuCaps, CpuidQueryStoresTheFourRegisters) {
  fake::cpu().set_cpuid(0x21, {1, 2, 3, 4}, 5);
  u32 a, b, c, d;
  cpuid_query(0x21, 5, &a, &b, &c, &d);
  EXPECT_EQ((std::array<u32, 4>{a, b, c, d}), (std::array<u32, 4>{1, 2, 3, 4}));
  // Subleaf 6 was not scripted; getting zero instead of 1 shows that the subleaf reaches the
  // instruction.
  cpuid_query(0x21, 6, &a, &b, &c, &d);
  EXPECT_EQ(a, 0u);
}

}  // namespace
