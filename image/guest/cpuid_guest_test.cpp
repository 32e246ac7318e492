#include "image/guest/cpuid_guest.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "image/guest/sev.h"
#include "testing/fakes/fake_guest.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"
#include "testing/fakes/guest_test_support.h"

namespace {

constexpr u64 cr4_osxsave = 1ull << 18, cr4_pke = 1ull << 22;

// A hypervisor answering CPUID by MSR protocol and by GHCB from one table.
struct cpuid_hv {
  // Keyed by leaf alone, so the subleaves of a leaf share one answer; operator[] makes an unlisted
  // leaf answer zeros.
  std::map<u32, cpuid_regs> answers;
  int msr_queries = 0, ghcb_queries = 0;
  // Both handlers capture `this`, so the object must stay in place for as long as they are
  // installed.
  void install() {
    auto& hv = fake::hypervisor();
    hv.msr_reply = [this](u64 req) -> u64 {
      // Any other request code gets 0, which ghcb_msr_cpuid takes as a bad reply.
      if ((req & 0xFFF) != 0x004) return 0;
      ++msr_queries;
      cpuid_regs r = answers[u32(req >> 32)];
      u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
      // Bits 30 and 31 of the request pick the register: a 2 there returns ECX in the upper half,
      // above response code 5.
      return u64(regs[(req >> 30) & 3]) << 32 | 0x005;
    };
    hv.ghcb_call = [this](u8* g) {
      ++ghcb_queries;
      // The leaf arrives in the same field that carries EAX back, so it is read before the answer
      // overwrites it.
      cpuid_regs r = answers[u32(fake::ghcb_field(g, 0x1F8))];
      fake::ghcb_set(g, 0x1F8, r.eax);
      fake::ghcb_set(g, 0x318, r.ebx);
      fake::ghcb_set(g, 0x308, r.ecx);
      fake::ghcb_set(g, 0x310, r.edx);
      fake::ghcb_set(g, 0x398, 0);
    };
  }
};

// Appends at the current count, so setting count to 0 restarts the table. The default xcr0_in of 1
// also makes a leaf 0xD row usable.
void add_entry(u32 leaf, u32 subleaf, cpuid_regs r, u64 xcr0_in = 1, u64 xss_in = 0) {
  cpuid_page_entry& e = cpuid_page_copy.entries[cpuid_page_copy.count++];
  e = {leaf, subleaf, xcr0_in, xss_in, r.eax, r.ebx, r.ecx, r.edx, 0};
}

class CpuidGuestTest : public guest_test {
 protected:
  cpuid_hv hv;
  // The base runs first, so nothing it does to the fakes can displace the handlers installed after
  // it.
  void SetUp() override {
    guest_test::SetUp();
    hv.install();
  }
};

TEST_F(CpuidGuestTest, MsrProtocolAsksForEachRegister) {
  hv.answers[0x80000000] = {0x8000001F, 0x11, 0x22, 0x33};
  cpuid_leaf_record r{0x80000000, 0, 0, 0, 0, 0};
  ASSERT_EQ(ghcb_msr_cpuid(&r), 0);
  EXPECT_EQ(std::tie(r.eax, r.ebx, r.ecx, r.edx), std::make_tuple(0x8000001Fu, 0x11u, 0x22u, 0x33u));
  const auto& reqs = fake::hypervisor().msr_requests;
  ASSERT_EQ(reqs.size(), 4u);
  // The requests differ only in the register bits: the last one is 0x80000000C0000004.
  for (u64 i = 0; i < 4; ++i) EXPECT_EQ(reqs[i], 0x80000000ull << 32 | i << 30 | 0x004);
}

TEST_F(CpuidGuestTest, MsrProtocolCarriesNoSubleaf) {
  cpuid_leaf_record r{4, 1, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid(&r), -22);
  // Leaf 4 depends on its subleaf, so it must be refused before any request goes out.
  EXPECT_TRUE(fake::hypervisor().msr_requests.empty());
  hv.answers[2] = {0x2, 0, 0, 0};
  cpuid_leaf_record r2{2, 5, 0, 0, 0, 0};  // leaf 2 ignores the subleaf
  EXPECT_EQ(ghcb_msr_cpuid(&r2), 0);
  EXPECT_EQ(r2.eax, 2u);
}

TEST_F(CpuidGuestTest, MsrProtocolStopsAtTheFirstBadReply) {
  int n = 0;
  fake::hypervisor().msr_reply = [&](u64 req) -> u64 {
    // The third reply has code 7 instead of 5: EAX and EBX keep 0xA1 and 0xA2, ECX stays 0 and EDX
    // is never asked for.
    return ++n == 3 ? 0x7 : (u64(0xA0 + n) << 32 | 0x005 | (req & 0));
  };
  cpuid_leaf_record r{1, 0, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid(&r), -5);
  EXPECT_EQ(r.eax, 0xA1u);
  EXPECT_EQ(r.ebx, 0xA2u);
  EXPECT_EQ(r.ecx, 0u);
  EXPECT_EQ(fake::hypervisor().msr_requests.size(), 3u);
}

TEST_F(CpuidGuestTest, NoPageMeansAskTheHypervisor) {
  cpuid_leaf_record r{1, 0, 0, 0, 0, 0};
  EXPECT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), cpuid_err_no_page);
}

TEST_F(CpuidGuestTest, PageAnswersAndPostProcessing) {
  fake::system_regs().cr4 = cr4_osxsave | cr4_pke;
  fake::hypervisor().xcr = {0x3};
  add_entry(0, 0, {0x1F, 1, 2, 3});
  add_entry(1, 0, {0x100, 0x00AA0000, 0x1, 0x0});
  add_entry(7, 1, {0, 0, 0, 0});
  add_entry(0xB, 1, {0xB, 0xB, 0xB, 0xB});
  cpuid_std_max = 0x1F;
  hv.answers[1] = {0, 0x05000000, 0, 1u << 9};
  hv.answers[0xB] = {0, 0, 0, 0x77};

  cpuid_leaf_record r{1, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), 0);
  EXPECT_EQ(r.eax, 0x100u);
  EXPECT_EQ(r.ebx, 0x05AA0000u);  // APIC ID from the hypervisor, the rest from the table
  EXPECT_EQ(r.ecx, 0x1u | (1u << 27));
  EXPECT_EQ(r.edx, 1u << 9);

  // CR4.PKE raises bit 4 over a row that holds 0. With CR4 cleared below, the same bit is taken
  // out of 0xFF, leaving 0xEF.
  cpuid_leaf_record r7{7, 1, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r7), 0);
  EXPECT_EQ(r7.ecx, 1u << 4);
  fake::system_regs().cr4 = 0;
  add_entry(7, 0, {0, 0, 0xFF, 0});
  cpuid_leaf_record r70{7, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r70), 0);
  EXPECT_EQ(r70.ecx, 0xEFu);

  // EDX 0x77 replaces the row's 0xB. The inner query must go out with subleaf 0, or the MSR path
  // would refuse it and the guest would end.
  cpuid_leaf_record rb{0xB, 1, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &rb), 0);
  EXPECT_EQ(rb.edx, 0x77u);
  EXPECT_EQ(rb.eax, 0xBu);
}

TEST_F(CpuidGuestTest, OsxsaveFollowsCr4OrElseTheTable) {
  // The last case pins that a clear CR4 bit does not erase the bit the table supplies.
  struct osxsave_case {
    u64 cr4;
    u32 table_ecx, ecx;
  } cases[] = {
      {cr4_osxsave, 0x1, 0x1 | 1u << 27},
      {0, 0x1, 0x1},
      {0, 0x1 | 1u << 27, 0x1 | 1u << 27},
  };
  for (const auto& c : cases) {
    // Without this restart, the first case's row would keep matching ahead of the new one.
    cpuid_page_copy.count = 0;
    add_entry(1, 0, {0x100, 0, c.table_ecx, 0});
    fake::system_regs().cr4 = c.cr4;
    cpuid_leaf_record r{1, 0, 0, 0, 0, 0};
    ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.ecx, c.ecx) << std::hex << c.cr4 << " " << c.table_ecx;
  }
}

TEST_F(CpuidGuestTest, Leaf0DRowsServeOnlyTheBaseFeatures) {
  struct row_case {
    u64 xcr0_in, xss_in;
    bool used;
  } cases[] = {
      {1, 0, true}, {3, 0, true}, {7, 0, false}, {1, 1ull << 8, false}, {3, 1, false},
      {0, 0, false}, {2, 0, false},
  };
  cpuid_std_max = 0xD;
  for (const auto& c : cases) {
    cpuid_page_copy.count = 0;
    add_entry(0xD, 0, {0x3, 0, 0, 0}, c.xcr0_in, c.xss_in);
    cpuid_leaf_record r{0xD, 0, 0, 0, 0, 0};
    ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax, c.used ? 0x3u : 0u) << c.xcr0_in << " " << c.xss_in;
    EXPECT_EQ(r.ebx, 576u);  // x87 and SSE only: the legacy area and the header
  }
}

TEST_F(CpuidGuestTest, MissingLeavesInAndOutsideTheDeclaredRanges) {
  add_entry(0x80000000, 0, {0x8000001D, 0, 0, 0});
  cpuid_ext_max = 0x8000001D;
  hv.answers[0x8000001E] = {0x12345678, 0xABCD, 0xEF01, 0x9};
  // The 9s show that a leaf outside the ranges has its registers cleared, not left alone, and
  // without asking the hypervisor.
  cpuid_leaf_record r{0x8000001E, 0, 9, 9, 9, 9};
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), 0);
  EXPECT_EQ(std::tie(r.eax, r.ebx, r.ecx, r.edx), std::make_tuple(0u, 0u, 0u, 0u));
  EXPECT_EQ(hv.msr_queries, 0);

  // Raising the limit by one makes the same leaf declared. EBX takes only the low byte, 0xABCD
  // becoming 0xCD, and the hypervisor's EDX of 9 is ignored.
  cpuid_ext_max = 0x8000001E;
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), 0);
  EXPECT_EQ(std::tie(r.eax, r.ebx, r.ecx, r.edx), std::make_tuple(0x12345678u, 0xCDu, 0x01u, 0u));
}

TEST_F(CpuidGuestTest, XsaveSizeFromTheTable) {
  fake::system_regs().cr4 = cr4_osxsave;
  fake::hypervisor().xcr = {0x7};
  cpuid_std_max = 0xD;
  add_entry(0xD, 0, {0x7, 0, 0, 0}, /*xcr0_in=*/7);  // not usable: XCR0 in 7
  add_entry(0xD, 2, {256, 576, 0, 0});
  add_entry(0xD, 2, {999, 999, 0, 0});  // a second entry for the same component
  cpuid_leaf_record r{0xD, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), 0);
  EXPECT_EQ(r.eax, 0u);  // counted as missing
  // This is 576 + 256; counting the second row would have given 999 + 999 = 1998.
  EXPECT_EQ(r.ebx, 832u);

  cpuid_page_copy.count = 1;  // no component-2 entry left
  cpuid_leaf_record r2{0xD, 0, 0, 0, 0, 0};
  // XCR0 still enables component 2, whose size is now unknown, so the lookup refuses instead of
  // reporting too small an area.
  EXPECT_EQ(cpuid_page_lookup(nullptr, nullptr, &r2), -22);
}

TEST_F(CpuidGuestTest, CompactedXsaveSizeWithSupervisorStates) {
  fake::system_regs().cr4 = cr4_osxsave;
  fake::hypervisor().xcr = {0x3};
  fake::cpu().msrs[0xDA0] = 1ull << 8;
  cpuid_std_max = 0xD;
  // EAX bit 3 brings the XSS features in, so component 8 adds its 128 bytes.
  add_entry(0xD, 1, {0x8 | 0x2, 0, 0, 0}, 3);
  add_entry(0xD, 8, {128, 0, 1, 0});
  cpuid_leaf_record r{0xD, 1, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), 0);
  EXPECT_EQ(r.ebx, 576u + 128u);
  cpuid_page_copy.entries[0].eax = 0;  // neither XSAVES nor XSAVEC
  // The record can be reused because the lookup rewrites its registers from the row, so the new
  // EAX of 0 reaches the size calculation.
  EXPECT_EQ(cpuid_page_lookup(nullptr, nullptr, &r), -22);
}

TEST_F(CpuidGuestTest, AFailingPostProcessingQueryTerminates) {
  add_entry(1, 0, {1, 1, 1, 1});
  // The page has a row for leaf 1, but its APIC ID must come from the hypervisor, and a reply with
  // code 0 fails that query.
  fake::hypervisor().msr_reply = [](u64) -> u64 { return 0; };
  cpuid_leaf_record r{1, 0, 0, 0, 0, 0};
  EXPECT_EQ(terminated_with([&] { cpuid_page_lookup(nullptr, nullptr, &r); }), (term{1, 5}));
}

TEST_F(CpuidGuestTest, GhcbQueryNeedsEveryRegisterBack) {
  ghcb_protocol_version = 2;
  fake::system_regs().cr4 = cr4_osxsave;
  fake::hypervisor().xcr = {0x7};
  u64 sent_xcr0 = 0;
  fake::hypervisor().ghcb_call = [&](u8* g) {
    // Captured during the call, to prove that XCR0 was already in the page when the hypervisor was
    // asked.
    sent_xcr0 = fake::ghcb_field(g, 0x3E8);
    fake::ghcb_set(g, 0x1F8, 1);
    fake::ghcb_set(g, 0x318, 2);
    fake::ghcb_set(g, 0x308, 3);
    // EDX is written but not marked valid: three good registers out of four are not enough.
    fake::ghcb_set(g, 0x310, 4, /*valid=*/false);
    fake::ghcb_set(g, 0x398, 0);
  };
  cpuid_leaf_record r{1, 0, 0, 0, 0, 0};
  EXPECT_EQ(terminated_with([&] { cpuid_from_hypervisor(&ghcb_page, nullptr, &r); }), (term{1, 5}));
  EXPECT_EQ(sent_xcr0, 0x7u);
}

}  // namespace
