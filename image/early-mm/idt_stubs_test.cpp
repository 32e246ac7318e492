// The 64-bit entry stubs, run on the host: a hand-built interrupt frame stands in for the
// processor's, and iretq returns to the "interrupted" code at the same privilege level.
#include <gtest/gtest.h>

#include <cstring>

#include "image/early-mm/idt.h"

extern "C" {
u64 stub_trigger(void (*stub)(), u64 error_code, u64 has_error_code, u64 regs_out[15]);
extern u64 stub_resumed_at_rip;

// What the handlers saw, and what the test's page-fault handler changes.
exception_frame seen_frame;
u64 seen_error_code;
int handler_calls;

void page_fault_on_demand(exception_frame* frame, u64 error_code) {
  seen_frame = *frame;
  seen_error_code = error_code;
  ++handler_calls;
  frame->rip += 2;
  frame->rax = 0x1234;
}
void vc_handler_early(exception_frame* frame, u64 error_code) {
  seen_frame = *frame;
  seen_error_code = error_code;
  ++handler_calls;
}
void vc_handler_ghcb(exception_frame*, u64) {}
void page_fault_early_stop(exception_frame*, u64) {}
}

namespace {

// The values stub_trigger loads, in exception_frame order: r15 ... rdi.
constexpr u64 loaded[15] = {
    0xFFFFFFFFFFFFFFFF, 0xEEEEEEEEEEEEEEEE, 0xDDDDDDDDDDDDDDDD, 0xCCCCCCCCCCCCCCCC,
    0x7777777777777777, 0x2222222222222222, 0xBBBBBBBBBBBBBBBB, 0xAAAAAAAAAAAAAAAA,
    0x9999999999999999, 0x8888888888888888, 0x1111111111111111, 0x3333333333333333,
    0x4444444444444444, 0x5555555555555555, 0x6666666666666666};

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_frame = {};
    seen_error_code = 0;
    handler_calls = 0;
    stub_resumed_at_rip = 0;
  }
  u64 regs[15] = {};
};

TEST_F(StubTest, HandlerSeesEveryRegisterAndTheErrorCodeInTheFrame) {
  u64 rip = stub_trigger(vc_entry_stub_early, 0x7B, 1, regs);
  ASSERT_EQ(handler_calls, 1);
  u64 frame_regs[15];
  std::memcpy(frame_regs, &seen_frame, sizeof frame_regs);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(frame_regs[i], loaded[i]) << "register " << i;
  EXPECT_EQ(seen_frame.error_code, 0x7Bu);
  EXPECT_EQ(seen_error_code, 0x7Bu);
  EXPECT_EQ(seen_frame.rip, rip);
}

TEST_F(StubTest, HandlerThatMovesRipAndWritesRaxChangesTheInterruptedCode) {
  stub_trigger(pf_entry_stub, 0x2, 1, regs);
  ASSERT_EQ(handler_calls, 1);
  EXPECT_EQ(stub_resumed_at_rip, 0u) << "resumed at the old rip";
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(regs[i], i == 10 ? 0x1234 : loaded[i]) << "register " << i;
}

TEST_F(StubTest, NmiReturnsToTheInterruptedInstructionWithEveryRegisterUnchanged) {
  stub_trigger(nmi_entry_stub, 0, 0, regs);  // NMI has no error code of its own
  EXPECT_EQ(stub_resumed_at_rip, 1u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(regs[i], loaded[i]) << "register " << i;
}

}  // namespace
