/*
 * Runs the CPU check against a fake processor whose CPUID leaves, MSRs, CR0 and toggling EFLAGS
 * bits each test sets up. The helpers fill in the vendor text and the leaves, then the evaluation
 * or the printed report runs, and the tests compare results, screen text and the recorded
 * capability words. Tests with several cases call SetUp again before each one, so that the earlier
 * probe and its output do not carry over. The vendor adjustments are imitated by hooks that change
 * the CPUID answer when an MSR is written.
 */
#include <algorithm>

#include "image/realmode/cpu.h"
#include "image/realmode/test_support.h"

namespace {

constexpr u32 base_edx = 0x07008161;  // fpu msr pae cx8 cmov fxsr sse sse2
constexpr u32 lm = 1u << 29;

// Splits a 12-character name over EBX, EDX and ECX, the order in which the probe puts it together
// again.
void vendor(const char* v) {
  realmode_fake_cpuid& leaf0 = rm_machine().cpuid[0];
  std::memcpy(&leaf0.ebx, v, 4);
  std::memcpy(&leaf0.edx, v + 4, 4);
  std::memcpy(&leaf0.ecx, v + 8, 4);
}

// A processor with CPUID: maximum leaf, family/model signature, leaf 1 EDX and 80000001 EDX.
void cpu(u32 max_leaf, u32 signature, u32 edx, u32 ext_edx, u32 max_ext = 0x80000008) {
  auto& m = rm_machine();
  m.cpuid[0].eax = max_leaf;
  m.cpuid[1] = {signature, 0, 0, edx};
  m.cpuid[0x80000000].eax = max_ext;
  m.cpuid[0x80000001] = {0, 0, 0, ext_edx};
}

class cpucheck_test : public realmode_test {
 protected:
  void SetUp() override {
    realmode_test::SetUp();
    vendor("GenuineIntel");
  }
};

TEST_F(cpucheck_test, reports_for_each_kind_of_processor) {
  struct report_case {
    const char* what;
    std::function<void()> setup;
    int result;
    const char* text;
  } cases[] = {
      {"64-bit with everything", [] { cpu(0xD, 0x000306A9, base_edx, lm); }, 0, ""},
      {"32-bit family 6", [] { cpu(0xD, 0x000006D8, base_edx, 0); }, -1,
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
      {"family 15 without long mode", [] { cpu(0x5, 0x00000F29, base_edx, 0); }, -1,
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
      {"no CPUID, AC toggles", [] { rm_machine().eflags_toggle_mask = 0x40000; }, -1,
       "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
      {"no CPUID, no AC", [] { rm_machine().eflags_toggle_mask = 0; }, -1,
       "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n"},
      {"64-bit without cmov and fxsr",
       [] { cpu(0xD, 0x000306A9, base_edx & ~((1u << 15) | (1u << 24)), lm); }, -1,
       "This kernel requires the following features not present on the CPU:\r\ncmov fxsr \r\n"},
      {"64-bit without sse2", [] { cpu(0xD, 0x000306A9, base_edx & ~(1u << 26), lm); }, -1,
       "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n"},
      {"CPUID without fpu and pae",
       [] { cpu(0xD, 0x000306A9, base_edx & ~((1u << 6) | 1u), lm); }, -1,
       "This kernel requires the following features not present on the CPU:\r\nfpu pae \r\n"},
  };
  for (auto& c : cases) {
    // SetUp restores the Intel vendor and a fresh machine, so the case's own setup must come after
    // it.
    SetUp();
    c.setup();
    EXPECT_EQ(cpu_requirements_report(), c.result) << c.what;
    EXPECT_EQ(bios_fake().screen, c.text) << c.what;
  }
}

TEST_F(cpucheck_test, each_missing_feature_is_named) {
  struct feature {
    int bit;
    const char* name;
  } features[] = {{0, "fpu"},   {5, "msr"},   {6, "pae"},  {8, "cx8"},
                  {15, "cmov"}, {24, "fxsr"}, {25, "sse"}, {26, "sse2"}};
  // Clears one required bit at a time, so a wrong bit number or name in the table shows up as a
  // wrong line on the screen.
  for (auto& f : features) {
    SetUp();
    cpu(0xD, 0x000306A9, base_edx & ~(1u << f.bit), lm);
    EXPECT_EQ(cpu_requirements_report(), -1) << f.name;
    EXPECT_EQ(bios_fake().screen,
              "This kernel requires the following features not present on the CPU:\r\n" +
                  std::string(f.name) + " \r\n");
  }
}

TEST_F(cpucheck_test, evaluation_outputs) {
  cpu(0xD, 0x000306A9, base_edx & ~(1u << 25), lm);
  int level = 0, required = 0;
  const u32* missing = nullptr;
  EXPECT_EQ(evaluate_cpu_requirements(&level, &required, &missing), -1);
  EXPECT_EQ(level, 64);
  EXPECT_EQ(required, 64);
  ASSERT_NE(missing, nullptr);
  // The missing array is indexed by capability word, so sse appears as bit 25 of element 0.
  EXPECT_EQ(missing[0], 1u << 25);
  // All three outputs may be null; the return value still tells the result.
  EXPECT_EQ(evaluate_cpu_requirements(nullptr, nullptr, nullptr), -1);

  SetUp();
  cpu(0xD, 0x000306A9, base_edx, lm);
  EXPECT_EQ(evaluate_cpu_requirements(&level, &required, &missing), 0);
  EXPECT_EQ(missing, nullptr);
}

// Without CPUID the x87 test alone gives the fpu bit; CR0's emulate and task-switched
// bits are cleared first so that FNINIT can run.
TEST_F(cpucheck_test, x87_test_without_cpuid) {
  struct x87_case {
    bool present;
    u32 cr0;
    u32 word0;
  } cases[] = {{true, 0x1D, 1}, {true, 0x10, 1}, {false, 0x10, 0}};
  for (auto& c : cases) {
    SetUp();
    rm_machine().eflags_toggle_mask = 0x40000;
    rm_machine().fpu_present = c.present;
    rm_machine().cr0 = c.cr0;
    EXPECT_EQ(evaluate_cpu_requirements(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(realmode_cpu_cap_words[0], c.word0);
    // The CR0 value is the one seen when FNINIT ran, so this checks the order and not just the
    // final state. For 0x1D it must be 0x11.
    EXPECT_EQ(rm_machine().cr0_at_fninit, c.cr0 & ~0xCu);
    EXPECT_EQ(realmode_cpu_level, 4u);
  }
}

TEST_F(cpucheck_test, amd_sse_unhidden_through_msr) {
  vendor("AuthenticAMD");
  cpu(0xD, 0x00000F48, base_edx & ~0x06000000u, lm);
  // Bit 15 is set along with two low bits. Clearing only bit 15 must leave 0x11.
  rm_machine().msr[0xC0010015] = 0x8000 | 0x11;
  // The sse bits appear in leaf 1 only once bit 15 has been cleared, so the check passes only if
  // CPUID is read again after the write.
  rm_machine().on_msr_write = [](u32 index, u64 value) {
    if (index == 0xC0010015 && !(value & 0x8000)) rm_machine().cpuid[1].edx = base_edx;
  };
  EXPECT_EQ(cpu_requirements_report(), 0);
  EXPECT_EQ(rm_machine().msr[0xC0010015], 0x11u);
  EXPECT_EQ(bios_fake().screen, "");
}

// With cmov missing as well, the gap is no longer limited to bits 25 and 26, so the MSR must stay
// untouched. Asking with count avoids creating the entry by looking at it.
TEST_F(cpucheck_test, amd_adjustment_only_for_sse_pattern) {
  vendor("AuthenticAMD");
  cpu(0xD, 0x00000F48, base_edx & ~(0x06000000u | (1u << 15)), lm);
  EXPECT_EQ(evaluate_cpu_requirements(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(rm_machine().msr.count(0xC0010015), 0u);
}

// The adjustment needs a model above 5. Signature 0x666 gives model 6, 0x655 gives 5 and is
// refused, and 0x106F0 gives 0x1F once the extended model is added.
TEST_F(cpucheck_test, centaur_cx8_by_model) {
  struct centaur_case {
    u32 signature;
    int result;
  } cases[] = {{0x00000666, 0}, {0x00000655, -1}, {0x000106F0, 0}};
  for (auto& c : cases) {
    SetUp();
    vendor("CentaurHauls");
    cpu(0xD, c.signature, base_edx & ~(1u << 8), lm);
    EXPECT_EQ(evaluate_cpu_requirements(nullptr, nullptr, nullptr), c.result) << c.signature;
    // An MSR that was not written counts as 0, and a successful case leaves just the two bits of
    // 0x82.
    EXPECT_EQ(rm_machine().msr.count(0x1107) ? rm_machine().msr[0x1107] : 0,
              c.result ? 0u : 0x82u) << c.signature;
  }
}

TEST_F(cpucheck_test, transmeta_reads_features_with_msr_opened_then_restores) {
  vendor("GenuineTMx86");
  cpu(0x1, 0x00000543, base_edx & ~(1u << 15), lm);
  // The halves differ, 0x1234 above and 0x5678ABCD below, so the hook can check that the upper one
  // is kept while the lower one is all ones. The final comparison then proves that both were put
  // back.
  rm_machine().msr[0x80860004] = 0x12345678ABCDull;
  rm_machine().on_msr_write = [](u32 index, u64 value) {
    if (index == 0x80860004 && u32(value) == 0xFFFFFFFF) {
      EXPECT_EQ(value >> 32, 0x1234u);
      rm_machine().cpuid[1].edx = base_edx;
    }
  };
  EXPECT_EQ(evaluate_cpu_requirements(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rm_machine().msr[0x80860004], 0x12345678ABCDull);
}

TEST_F(cpucheck_test, leaf_limits) {
  // Both maximums lie just below the leaves in question: 5 does not reach leaf 7, and 0x8000001E
  // is one short of 0x8000001F. The second half of the test raises them to exactly those leaves.
  cpu(0x5, 0x000306A9, base_edx, lm, 0x8000001E);
  evaluate_cpu_requirements(nullptr, nullptr, nullptr);
  auto& read = rm_machine().cpuid_leaves_read;
  EXPECT_EQ(std::count(read.begin(), read.end(), 7u), 0);
  EXPECT_EQ(std::count(read.begin(), read.end(), 0x8000001Fu), 0);
  EXPECT_EQ(realmode_cpu_cap_words[16], 0u);

  SetUp();
  cpu(0x7, 0x000306A9, base_edx, lm, 0x8000001F);
  // Each register gets its own value, so a result stored in the wrong capability word is noticed.
  rm_machine().cpuid[7].ecx = 0x44;
  rm_machine().cpuid[0x8000001F].ebx = 0x80000000;
  rm_machine().cpuid[0x80000001].ecx = 0x121;
  rm_machine().cpuid[1].ecx = 0x9;
  evaluate_cpu_requirements(nullptr, nullptr, nullptr);
  EXPECT_EQ(realmode_cpu_cap_words[16], 0x44u);
  EXPECT_EQ(realmode_cpu_cap_words[8], 1u << 5);
  EXPECT_EQ(realmode_cpu_cap_words[6], 0x121u);
  EXPECT_EQ(realmode_cpu_cap_words[4], 0x9u);
}

TEST_F(cpucheck_test, model_includes_extended_model_above_family_5) {
  cpu(0xD, 0x000306A9, base_edx, lm);
  evaluate_cpu_requirements(nullptr, nullptr, nullptr);
  EXPECT_EQ(realmode_cpu_model, 0x3Au);
  SetUp();
  // Family 5 ignores the extended model 3, leaving model 5. Long mode is left out here because it
  // would replace level 5 with 64.
  cpu(0xD, 0x00030559, base_edx, 0);
  evaluate_cpu_requirements(nullptr, nullptr, nullptr);
  EXPECT_EQ(realmode_cpu_model, 0x5u);
  EXPECT_EQ(realmode_cpu_level, 5u);
}

}  // namespace
