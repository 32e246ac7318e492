// The 32-bit entry's encryption-bit probe and #VC handler, run in compatibility mode on the
// host against the scripted processor and hypervisor.
#include <gtest/gtest.h>

#include "testing/fakes/compat32.h"
#include "testing/fakes/fake_guest.h"
#include "testing/fakes/fake_hw.h"

// Declared as arrays so that each name yields the address of its code; run_handler subtracts two
// of them to get a size.
extern "C" char sev_cbit_position[], ghcb_msr_cpuid32[], vc_handler_32bit[];
// What the read-back check beside the probe refers to; that check is not run here.
extern "C" {
// These two are defined here, and the tests set them to choose the path taken; cbit_check_word is
// only declared, its definition being elsewhere.
u64 sev_status_bits;
u64 mem_encrypt_mask;
extern u64 cbit_check_word;
u64 cbit_readback_check64(u64 new_top_table);
}

namespace {

using compat32::outcome;

class Code32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so neither the resets below nor the test body run.
    if (!compat32::available()) GTEST_SKIP() << "no CPUID faulting on this machine";
    fake::reset();
    fake::reset_hypervisor();
  }
  // The registers start with distinct values, so one that is lost or swapped shows up in the
  // checks.
  static compat32::result cbit(compat32::regs in = {0, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666}) {
    return compat32::call(sev_cbit_position, 128, sev_cbit_position, in);
  }
};

// max_ext answers leaf 0x80000000, sev_eax and sev_ebx answer leaf 0x8000001F, and status is what
// MSR 0xC0010131 holds. position is the expected EAX, with 0 meaning no encryption bit.
struct cbit_case {
  const char* name;
  u32 max_ext, sev_eax, sev_ebx;
  u64 status;
  u32 position;
};

// The first three rows each break one condition: the highest leaf is below 0x8000001F, bit 1 of
// its EAX is clear (0x1 against 0x1B), or bit 0 of the status is clear. In bit_51, EBX is 0xFFF3,
// and only its low six bits, 0x33, give the position 51.
TEST_F(Code32Test, EncryptionBitPosition) {
  const cbit_case cases[] = {
      {"no_leaf", 0x8000001E, 0x1B, 51, 1, 0},
      {"sev_not_supported", 0x8000001F, 0x1, 51, 1, 0},
      {"sev_not_active", 0x8000001F, 0x1B, 51, 0, 0},
      {"bit_51", 0x8000001F, 0x1B, 0xFFC0 | 51, 1, 51},
      {"bit_47_snp", 0x80000021, 0x1F, 47, 7, 47},
  };
  for (const auto& c : cases) {
    fake::reset();
    fake::cpu().set_cpuid(0x80000000, {c.max_ext, 0, 0, 0});
    fake::cpu().set_cpuid(0x8000001F, {c.sev_eax, c.sev_ebx, 0, 0});
    fake::cpu().msrs[0xC0010131] = c.status;
    auto r = cbit();
    ASSERT_EQ(r.how, outcome::returned) << c.name;
    EXPECT_EQ(r.out.eax, c.position) << c.name;
    // The caller's registers other than EAX, ECX and EDX survive.
    EXPECT_EQ(r.out.ebx, 0x1111u) << c.name;
    EXPECT_EQ(r.out.esi, 0x4444u) << c.name;
    EXPECT_EQ(r.out.edi, 0x5555u) << c.name;
    EXPECT_EQ(r.out.ebp, 0x6666u) << c.name;
  }
}

extern "C" char cbit_readback_check32[];

TEST_F(Code32Test, ReadBackCheck32) {
  auto& m = compat32::control();
  *m.cr0 = 0x11;
  m.cr0_writes->clear();
  *m.on_cr0_write = nullptr;
  compat32::regs in{0, 0x1111, 0, 0, 0x4444, 0x5555, 0x6666};
  // Not an SEV guest: nothing is touched.
  sev_status_bits = 0;
  auto r = compat32::call_in_place(cbit_readback_check32, 128, cbit_readback_check32, in);
  ASSERT_EQ(r.how, outcome::returned);
  EXPECT_TRUE(m.cr0_writes->empty());

  // Memory reads back the same through the new tables: paging on, then CR0 restored.
  sev_status_bits = 1;
  // Zeroed so that a nonzero word after the call proves the routine stored something.
  cbit_check_word = 0;
  r = compat32::call_in_place(cbit_readback_check32, 128, cbit_readback_check32, in);
  ASSERT_EQ(r.how, outcome::returned);
  // The first write is paging (bit 31) plus protected mode (bit 0) and drops bit 4 of the starting
  // 0x11, so the second write has to bring back the saved value.
  EXPECT_EQ(*m.cr0_writes, (std::vector<u32>{0x80000001, 0x11}));
  EXPECT_EQ(r.out.ebx, 0x1111u);
  EXPECT_EQ(r.out.esi, 0x4444u);
  EXPECT_NE(cbit_check_word, 0u);  // RDRAND's values were stored

  // Through tables without the encryption bit the bytes differ: the processor stops.
  for (u64 flip : {1ull, 1ull << 40}) {
    m.cr0_writes->clear();
    *m.on_cr0_write = [flip](u32 v) {
      // Changing the word at the moment paging goes on imitates memory that reads differently
      // through the new tables. Bits 0 and 40 lie in different 32-bit halves, so a check that
      // compared just one half would miss a flip.
      if (v == 0x80000001) cbit_check_word ^= flip;
    };
    r = compat32::call_in_place(cbit_readback_check32, 128, cbit_readback_check32, in);
    EXPECT_EQ(r.how, outcome::halted);
    EXPECT_EQ(*m.cr0_writes, (std::vector<u32>{0x80000001}));  // paging left on
  }
  *m.on_cr0_write = nullptr;
  // The variable outlives this test, so it goes back to the value for a machine that is not a
  // guest.
  sev_status_bits = 0;
}

TEST_F(Code32Test, ReadBackCheck64) {
  auto& c = compat32::control64();
  c.cr3 = 0x5000;
  c.cr4 = 0x20 | 0x80 | 0x200;  // PAE, PGE, OSFXSR
  c.writes.clear();
  c.on_write = nullptr;
  sev_status_bits = 0;
  mem_encrypt_mask = 1ull << 51;
  auto r = compat32::call64(cbit_readback_check64, 0x9000);
  ASSERT_EQ(r.how, outcome::returned);
  EXPECT_EQ(r.value, 0x9000u);
  EXPECT_TRUE(c.writes.empty());  // not a guest: no register touched

  sev_status_bits = 7;
  r = compat32::call64(cbit_readback_check64, 0x9000);
  ASSERT_EQ(r.how, outcome::returned);
  EXPECT_EQ(r.value, 0x9000u);
  EXPECT_EQ(c.cr3, 0x5000u);
  EXPECT_EQ(c.cr4, 0x2A0u);
  // PGE (0x80) is cleared first, 0x2A0 becoming 0x220, which flushes global translations that
  // could hide the new tables. CR3 then goes to the new table and back before CR4 is restored. The
  // tables are loaded as plain 0x9000, without mem_encrypt_mask.
  EXPECT_EQ(c.writes, (std::vector<std::pair<int, u64>>{{4, 0x220}, {3, 0x9000}, {3, 0x5000}, {4, 0x2A0}}));

  // The new tables show other bytes: stop with the stack pointer at 0 - 4096.
  c.writes.clear();
  c.on_write = [](int cr, u64 v) {
    // Only the switch to the new tables flips the word, and bit 63 makes the top of the comparison
    // count.
    if (cr == 3 && v == 0x9000) cbit_check_word ^= 1ull << 63;
  };
  r = compat32::call64(cbit_readback_check64, 0x9000);
  EXPECT_EQ(r.how, outcome::halted);
  EXPECT_EQ(r.rsp_at_halt, 0xFFFFFFFFFFFFF000ull);
  c.on_write = nullptr;
  sev_status_bits = 0;
  mem_encrypt_mask = 0;
}

struct handler_run {
  compat32::result r;
  std::vector<u64> requests;
};

// The hypervisor answers CPUID register i of leaf L with (L + i) in bits 32-63.
handler_run run_handler(u32 leaf, u32 error_code, u64 (*reply)(u64 request),
                        const u8 (&at_eip)[2] = {0x0F, 0xA2}) {
  // The reply has to be in place before the handler runs, since each register is fetched through
  // its own exchange.
  fake::hypervisor().msr_reply = reply;
  compat32::regs in{leaf, 0xB0, 0xC0, 0xD0, 0x4444, 0x5555, 0x6666};
  // Spans the helper and the handler after it, plus 256 bytes for the handler's own body. The
  // helper must be linked first, or the difference turns negative and wraps to a huge size.
  auto size = usize(vc_handler_32bit - ghcb_msr_cpuid32) + 256;
  handler_run h{compat32::exception(ghcb_msr_cpuid32, size, vc_handler_32bit, in, error_code, at_eip),
                {}};
  h.requests = fake::hypervisor().msr_requests;
  return h;
}

// Leaf 1, register 3 arrives as 0x1C0000004 and is answered with 0x400000005: the value 4 above
// the reply code 0x005.
u64 good_reply(u64 req) { return ((req >> 32) + ((req >> 30) & 3)) << 32 | 0x005; }

TEST_F(Code32Test, HandlerAnswersCpuidOneRegisterPerExchange) {
  auto h = run_handler(0x8000001F, 0x72, [](u64 req) -> u64 {
    // EAX needs bit 1 set here, because the handler terminates on this leaf without it, as the
    // no_sev_bit row below shows.
    u64 value = ((req >> 30) & 3) == 0 ? 0x8000001Full : (req >> 32) + ((req >> 30) & 3);
    return value << 32 | 0x005;
  });
  ASSERT_EQ(h.r.how, outcome::returned);
  EXPECT_EQ(h.r.out.eax, 0x8000001Fu);
  EXPECT_EQ(h.r.out.ebx, 0x80000020u);
  EXPECT_EQ(h.r.out.ecx, 0x80000021u);
  EXPECT_EQ(h.r.out.edx, 0x80000022u);
  EXPECT_EQ(h.r.out.esi, 0x4444u);
  ASSERT_EQ(h.requests.size(), 4u);
  // The leaf sits in bits 32-63, the register number in bits 30-31 and the request code 0x004 at
  // the bottom, so EDX is asked for with 0x8000001FC0000004.
  for (u64 i = 0; i < 4; ++i) EXPECT_EQ(h.requests[i], 0x8000001Full << 32 | i << 30 | 0x004);
}

TEST_F(Code32Test, HandlerPassesAnOrdinaryLeaf) {
  auto h = run_handler(0x1, 0x72, good_reply);
  ASSERT_EQ(h.r.how, outcome::returned);
  EXPECT_EQ(h.r.out.eax, 1u);
  EXPECT_EQ(h.r.out.edx, 4u);
}

TEST_F(Code32Test, HandlerFailuresTerminate) {
  struct failing {
    const char* name;
    u32 leaf, exit_code;
    u64 (*reply)(u64);
    u8 at_eip[2] = {0x0F, 0xA2};
  } cases[] = {
      {"not_cpuid", 0x1, 0x7B, good_reply},
      {"wrong_reply_code", 0x1, 0x72, [](u64) -> u64 { return 0x006; }},
      {"reply_bits_12_to_29", 0x1, 0x72, [](u64) -> u64 { return 0x1005; }},
      {"max_extended_below_1f", 0x80000000, 0x72,
       [](u64) -> u64 { return 0x8000001Eull << 32 | 0x005; }},
      {"no_sev_bit", 0x8000001F, 0x72, [](u64) -> u64 { return 0x1ull << 32 | 0x005; }},
      // A CPUID exit injected where no CPUID stands.
      {"injected_at_rdtsc", 0x1, 0x72, good_reply, {0x0F, 0x31}},
      {"injected_at_mov", 0x1, 0x72, good_reply, {0x89, 0xC0}},
      {"injected_at_0f_only", 0x1, 0x72, good_reply, {0x0F, 0x0B}},
  };
  for (const auto& c : cases) {
    // The request count below is per row, so nothing logged by an earlier row may remain.
    fake::reset();
    fake::reset_hypervisor();
    auto h = run_handler(c.leaf, c.exit_code, c.reply, c.at_eip);
    EXPECT_EQ(h.r.how, outcome::terminated) << c.name;
    EXPECT_EQ(h.r.set, 0u) << c.name;
    EXPECT_EQ(h.r.code, 0u) << c.name;
    ASSERT_FALSE(h.requests.empty()) << c.name;
    // The last message must be the termination request 0x100, with reason set and code both zero,
    // whatever was exchanged before it.
    EXPECT_EQ(h.requests.back(), 0x100u) << c.name;
    // Picks out the injected rows, whose second byte is not that of CPUID (0F A2); there the
    // termination request must be the sole message.
    if (c.at_eip[1] != 0xA2) {
      EXPECT_EQ(h.requests.size(), 1u) << c.name;  // nothing asked
    }
  }
}

}  // namespace
