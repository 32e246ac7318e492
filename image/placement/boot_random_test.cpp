#include "image/placement/boot_random.h"

#include <cstring>

#include "image/placement/placement_test_support.h"
#include "image/runtime/cpu_caps.h"

namespace {

using placement_test::Fixture;

constexpr u32 cpuid1_ecx_rdrand = 1u << 30;
constexpr u32 cpuid1_edx_tsc = 1u << 4;

u64 rotr(u64 v, int n) { return v >> n | v << (64 - n); }

// The hash of banner and block, computed here independently of the code under test.
u64 expected_hash() {
  u64 h = 0;
  u64 w;
  for (int i = 0; i < 144; i += 8) {
    std::memcpy(&w, build_banner + i, 8);
    h = rotr(h, 7) ^ w;
  }
  for (int i = 0; i < 4096; i += 8) {
    std::memcpy(&w, reinterpret_cast<const u8*>(param_block_ptr) + i, 8);
    h = rotr(h, 7) ^ w;
  }
  return h;
}

class BootRandom : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    std::memset(cpu_cap_words, 0, sizeof cpu_cap_words);
    cpu_caps_probed = 0;
    block->header.cmdline_addr_lo = 0x1234;  // some block content for the hash
    block->e820_range_count = 3;
    // The timer is scripted through the fake ports.
    port_hook_table = {cpu_port_read_byte, cpu_port_write_byte, cpu_port_write_word};
    early_serial_port = 0;
  }
  void caps(bool rdrand, bool tsc) {
    fake::cpu().set_cpuid(0, {1, 0, 0, 0});
    fake::cpu().set_cpuid(1, {0, 0, rdrand ? cpuid1_ecx_rdrand : 0, tsc ? cpuid1_edx_tsc : 0});
  }
};

TEST(BootRandomFold, KnownValues) {
  EXPECT_EQ(boot_random_fold(0), 0u);
  EXPECT_EQ(boot_random_fold(1), boot_random_fold_multiplier);
  // 2^64 - 1 times m is m * 2^64 - m: high half m - 1, low half 2^64 - m; they add to 2^64 - 1.
  EXPECT_EQ(boot_random_fold(~0ull), ~0ull);
  // The product is 0x06A3D7AA60F61570:4A910BF25435EFD0; its two halves add up to the value.
  EXPECT_EQ(boot_random_fold(0x123456789ABCDEF0), 0x5134E39CB52C0540u);
}

TEST_F(BootRandom, RdrandThenTsc) {
  caps(true, true);
  fake::cpu().rdrand = {0xABCDEF0123456789};
  fake::cpu().tsc = 0x1111;
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0xABCDEF0123456789 ^ 0x1111));
  EXPECT_EQ(fake::cpu().rdrand_calls, 1);
}

TEST_F(BootRandom, RdrandAloneWithoutTsc) {
  caps(true, false);
  fake::cpu().rdrand = {std::nullopt, std::nullopt, 0x42};
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0x42));
  EXPECT_EQ(fake::cpu().rdrand_calls, 3);
  EXPECT_EQ(fake::cpu().rdtsc_calls, 0);
}

TEST_F(BootRandom, TenRdrandFailuresFallBackToTheTsc) {
  caps(true, true);
  for (int i = 0; i < 10; ++i) fake::cpu().rdrand.push_back(std::nullopt);
  fake::cpu().rdrand.push_back(0x99);  // an eleventh answer that must never be asked for
  fake::cpu().tsc = 0x7777;
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0x7777));
  EXPECT_EQ(fake::cpu().rdrand_calls, 10);
}

TEST_F(BootRandom, TenRdrandFailuresWithoutTscUseTheTimer) {
  caps(true, false);
  fake::io().script(0x40, {0x00, 0x34, 0x12});
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0x1234));
  EXPECT_EQ(fake::cpu().rdrand_calls, 10);
}

TEST_F(BootRandom, TimerReadBackRepeatsWhileTheCountIsNull) {
  caps(false, false);
  // Status with null count, then a settled one.
  fake::io().script(0x40, {0x40, 0xEE, 0xEE, 0x00, 0xCD, 0xAB});
  const u64 first = boot_random_u64();
  EXPECT_EQ(first, boot_random_fold(expected_hash() ^ 0xABCD));
  const auto commands = fake::io().writes_to(0x43);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].value, 0xC2u);
  // With the block unchanged, a second call differs only through the timer.
  fake::io().script(0x40, {0x00, 0xCE, 0xAB});
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0xABCE));
}

TEST_F(BootRandom, AbsentTimerDoesNotHang) {
  caps(false, false);
  fake::io().default_read = 0xFF;  // nothing answers: null count never clears
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0xFFFF));
  EXPECT_EQ(fake::io().writes_to(0x43).size(), size_t(pit_read_attempts));
}

TEST_F(BootRandom, TimerWithoutPortOperationsUsesThePortsDirectly) {
  caps(false, false);
  port_hook_table = {};  // the EFI path never installs them
  fake::io().script(0x40, {0x00, 0x21, 0x43});
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0x4321));
}

TEST_F(BootRandom, TimerGoesThroughThePortOperations) {
  caps(false, false);
  // A trust-domain guest replaces the operations; the timer must use them, not the ports.
  static int hook_reads;
  hook_reads = 0;
  port_hook_table.read_byte = [](u16) -> u8 { return u8(hook_reads++ == 0 ? 0x00 : 0x5A); };
  port_hook_table.write_byte = [](u8, u16) {};
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash() ^ 0x5A5A));
  EXPECT_TRUE(fake::io().log.empty());
}

TEST_F(BootRandom, TheBlockFeedsTheHash) {
  caps(false, true);
  const u64 before = boot_random_u64();
  block->rsdp_location = 1;
  EXPECT_NE(boot_random_u64(), before);
  EXPECT_EQ(boot_random_u64(), boot_random_fold(expected_hash()));
}

}  // namespace
