/*
 * Tests the GHCB calls against a fake hypervisor and processor: termination, the exit call's
 * request fields and results, and the set-up and teardown of the page. A test installs a callback
 * such as ghcb_call or msr_reply, runs the real function and checks what the fakes recorded. An
 * expected stop arrives as an exception, which the first test catches itself and later ones leave
 * to helpers.
 */
#include "image/guest/ghcb.h"

#include <gtest/gtest.h>

#include <cstring>

#include "image/guest/opcode_attr.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_guest.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/guest_test_support.h"

namespace {

using fake::guest_terminated;

class GhcbTest : public guest_test {};

TEST_F(GhcbTest, TerminateWritesSetAndCodeAndNeverReturns) {
  try {
    ghcb_msr_terminate(1, 3);
    FAIL() << "returned";
  } catch (const guest_terminated& t) {
    EXPECT_EQ(t.set, 1u);
    EXPECT_EQ(t.code, 3u);
  }
  ASSERT_EQ(fake::hypervisor().msr_requests.size(), 1u);
  // The set lands at bit 12 and the code at bit 16, above the request code 0x100: 0x30000 + 0x1000
  // + 0x100.
  EXPECT_EQ(fake::hypervisor().msr_requests[0], 0x0000000000031100ull);
}

// info1 and info2 are the hypervisor's answer; vector and error_code are what the context must
// hold afterwards, 0 unless an exception is reported.
struct nae_case {
  const char* name;
  u64 info1, info2;
  int result;
  u64 vector, error_code;
};

// In info2 the low byte is the vector, bits 8-10 the type, bit 11 tells that an error code is
// present, bit 31 that the event is valid, and the upper half is the error code. So
// 0x0000001280000B0D is vector 13, type 3, error code 0x12; with 0x306 in the low bits the same
// 0x12 is ignored.
const nae_case nae_cases[] = {
    {"done", 0, 0, nae_done, 0, 0},
    {"done_high_bits_ignored", 0xFFFFFFFF00000000ull, 0, nae_done, 0, 0},
    {"gp_with_error_code", 1, 0x0000001280000B0Dull, nae_exception, 13, 0x12},
    {"ud_without_error_code", 1, 0x0000001280000306ull, nae_exception, 6, 0},
    {"event_not_valid", 1, 0x000000000000030E, nae_hv_error, 0, 0},
    // Above 0x80000000 but bit 31 clear: the event is not valid.
    {"valid_bit_clear_high_bits_set", 1, 0x0000000100000B0Dull, nae_hv_error, 0, 0},
    {"page_fault_not_reflected", 1, 0x80000B0E, nae_hv_error, 0, 0},
    {"not_an_exception", 1, 0x80000A0D, nae_hv_error, 0, 0},
    {"hypervisor_error", 2, 0, nae_hv_error, 0, 0},
    // Only 1 announces an event: a valid-looking description beside a 2 is not read.
    {"hypervisor_error_beside_an_event", 2, 0x0000001280000B0Dull, nae_hv_error, 0, 0},
};

class NaeCases : public GhcbTest, public ::testing::WithParamInterface<nae_case> {};

TEST_P(NaeCases, ResultAndEvent) {
  const nae_case& c = GetParam();
  auto& hv = fake::hypervisor();
  // The answer overwrites the two fields that carried 0x1234 and 0x5678, as the request and the
  // reply share them.
  hv.ghcb_call = [&](u8* g) {
    fake::ghcb_set(g, 0x398, c.info1);
    fake::ghcb_set(g, 0x3A0, c.info2);
  };
  ghcb_protocol_version = 2;
  vc_context ctx = {};
  EXPECT_EQ(ghcb_nae_call(&ghcb_page, &ctx, 0x7B, 0x1234, 0x5678), c.result);
  EXPECT_EQ(ctx.fault_vector, c.vector);
  EXPECT_EQ(ctx.fault_error_code, c.error_code);
}

INSTANTIATE_TEST_SUITE_P(Rows, NaeCases, ::testing::ValuesIn(nae_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GhcbTest, NaeCallSendsTheExitFieldsWithTheirValidBits) {
  auto& hv = fake::hypervisor();
  u64 code = 0, info1 = 0, info2 = 0, msr = 0;
  u16 version = 0;
  // Starts at 1, and the page's own usage at 7, so the 0 expected below can come only from the
  // call itself.
  u32 usage = 1;
  bool rax_valid = false, codes_valid = false;
  // The request is captured while the hypervisor has control, because afterwards info1 holds the
  // reply.
  hv.ghcb_call = [&](u8* g) {
    code = fake::ghcb_field(g, 0x390);
    info1 = fake::ghcb_field(g, 0x398);
    info2 = fake::ghcb_field(g, 0x3A0);
    codes_valid = fake::ghcb_valid(g, 0x390) && fake::ghcb_valid(g, 0x398) && fake::ghcb_valid(g, 0x3A0);
    rax_valid = fake::ghcb_valid(g, 0x1F8);
    std::memcpy(&version, g + 0xFFA, 2);
    std::memcpy(&usage, g + 0xFFC, 4);
    msr = fake::cpu().msrs[fake::ghcb_msr];
    // Reports success. Left alone, the 1 that was sent would be read back as the announcement of
    // an event.
    fake::ghcb_set(g, 0x398, 0);
  };
  ghcb_protocol_version = 2;
  ghcb_page.usage = 7;
  ghcb_page.rax = 5;
  ghcb_mark_valid(&ghcb_page, GHCB_FIELD(rax));
  EXPECT_EQ(ghcb_nae_call(&ghcb_page, nullptr, 0x72, 1, 2), nae_done);
  EXPECT_EQ(code, 0x72u);
  EXPECT_EQ(info1, 1u);
  EXPECT_EQ(info2, 2u);
  EXPECT_TRUE(codes_valid);
  EXPECT_TRUE(rax_valid);  // the caller's own fields stay marked
  EXPECT_EQ(version, 2);
  EXPECT_EQ(usage, 0u);
  EXPECT_EQ(msr, u64(reinterpret_cast<usize>(&ghcb_page)));
}

TEST_F(GhcbTest, InGhcbPageCoversExactlyThePage) {
  u64 base = u64(reinterpret_cast<usize>(&ghcb_page));
  EXPECT_TRUE(in_ghcb_page(base));
  EXPECT_TRUE(in_ghcb_page(base + 4095));
  EXPECT_FALSE(in_ghcb_page(base + 4096));
  EXPECT_FALSE(in_ghcb_page(base - 1));
}

TEST_F(GhcbTest, PageInitUnderEsSendsNoRegistration) {
  sev_status_bits = sev_status_sev | sev_status_es;
  // A nonzero fill, so that the zero found later proves the clearing.
  std::memset(&ghcb_page, 0xAA, sizeof ghcb_page);
  ASSERT_TRUE(ghcb_page_init());
  EXPECT_EQ(boot_ghcb, &ghcb_page);
  EXPECT_TRUE(fake::hypervisor().msr_requests.empty());
  EXPECT_EQ(page_attr_calls(), (std::vector<std::string>{"decrypt"}));
  EXPECT_EQ(ghcb_page.sw_exitcode, 0u);  // cleared
  EXPECT_NE(escape_tables[1][0], nullptr);  // the decoder is ready
}

TEST_F(GhcbTest, PageInitUnderSnpRegistersThePage) {
  sev_status_bits = sev_status_sev | sev_status_es | sev_status_snp;
  u64 pfn = u64(reinterpret_cast<usize>(&ghcb_page)) >> 12;
  // Keeps the frame number and swaps the request code for the response code.
  fake::hypervisor().msr_reply = [](u64 req) { return (req & ~0xFFFull) | 0x013; };
  ASSERT_TRUE(ghcb_page_init());
  ASSERT_EQ(fake::hypervisor().msr_requests.size(), 1u);
  EXPECT_EQ(fake::hypervisor().msr_requests[0], pfn << 12 | 0x012);
}

TEST_F(GhcbTest, PageInitTerminatesOnAWrongRegistration) {
  sev_status_bits = sev_status_sev | sev_status_es | sev_status_snp;
  // The first reply has the right frame but a wrong code. The second has the right code but the
  // next frame, as adding 0x1013 also raises the frame number by one.
  for (auto reply : {std::function<u64(u64)>([](u64 req) { return (req & ~0xFFFull) | 0x014; }),
                     std::function<u64(u64)>([](u64 req) { return (req & ~0xFFFull) + 0x1013; })}) {
    fake::hypervisor().msr_reply = reply;
    EXPECT_EQ(terminated_with([] { ghcb_page_init(); }), (term{1, 0}));
  }
}

TEST_F(GhcbTest, PageInitFailsWhenThePageCannotBeShared) {
  sev_status_bits = sev_status_sev | sev_status_es;
  fail_page_attr("decrypt");
  EXPECT_FALSE(ghcb_page_init());
  EXPECT_EQ(boot_ghcb, nullptr);
}

TEST_F(GhcbTest, TeardownMapsThePageBackAndDropsIt) {
  ghcb_page_teardown();  // no GHCB: nothing
  EXPECT_TRUE(page_attr_calls().empty());
  boot_ghcb = &ghcb_page;
  fake::cpu().set_cpuid(0, {1, 0, 0, 0});
  // RDRAND is bit 30 of ECX in CPUID leaf 1; leaf 0 above names 1 as the highest leaf.
  fake::cpu().set_cpuid(1, {0, 0, 1u << 30, 0});
  ghcb_page_teardown();
  EXPECT_EQ(page_attr_calls(), (std::vector<std::string>{"encrypt", "drop"}));
}

TEST_F(GhcbTest, TeardownFailuresAreFatal) {
  boot_ghcb = &ghcb_page;
  EXPECT_EQ(fatal_text_of([] { ghcb_page_teardown(); }),
            "RDRAND instruction not supported - no trusted source of randomness available\n");
  fake::cpu().set_cpuid(0, {1, 0, 0, 0});
  fake::cpu().set_cpuid(1, {0, 0, 1u << 30, 0});
  // The teardown above already looked for RDRAND and found none, so the new CPUID values count
  // only after another probe.
  reprobe_caps();
  fail_page_attr("encrypt");
  EXPECT_EQ(fatal_text_of([] { ghcb_page_teardown(); }), "Can't map GHCB page encrypted");
  // From here the encrypt step succeeds again, which lets the teardown reach the drop.
  fail_page_attr("drop");
  EXPECT_EQ(fatal_text_of([] { ghcb_page_teardown(); }), "Can't unmap GHCB page");
}

}  // namespace
