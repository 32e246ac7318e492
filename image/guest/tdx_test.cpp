/*
 * Runs the port operations against a fake processor and a fake hypervisor. A test installs a
 * handler that plays the host's side of a TDCALL, then checks the registers that were sent and
 * what the caller gets back. The port hook table is global, so SetUp puts the plain processor
 * operations back before the next test.
 */
#include "image/guest/tdx.h"

#include <gtest/gtest.h>

#include "image/decompressor/console.h"
#include "testing/fakes/fake_guest.h"
#include "testing/fakes/fake_hw.h"

namespace {

// Thrown by the fake halt: the way out of the endless halt loop in tdvmcall_fatal.
struct halted {};

class TdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_hypervisor();
    fake::cpu().on_halt = [] { throw halted{}; };
    port_hook_table = {cpu_port_read_byte, cpu_port_write_byte, cpu_port_write_word};
    early_serial_port = 0;
  }
  static void set_leaf_0x21(const char* text) {
    auto word = [&](int i) {
      return u32(u8(text[i])) | u32(u8(text[i + 1])) << 8 | u32(u8(text[i + 2])) << 16 |
             u32(u8(text[i + 3])) << 24;
    };
    // EBX takes characters 0-3, ECX 8-11 and EDX 4-7, since the text runs EBX, EDX, ECX.
    fake::cpu().set_cpuid(0x21, {0, word(0), word(8), word(4)});
  }
};

TEST_F(TdxTest, ProbeInstallsThePortOperationsOnlyForTheExactSignature) {
  // Near misses: a tab for the last space, a small first letter, zeros for the spaces, another
  // vendor.
  for (const char* other : {"IntelTDX   \t", "intelTDX    ", "IntelTDX\0\0\0\0", "AuthenticAMD"}) {
    SetUp();
    set_leaf_0x21(other);
    tdx_guest_probe();
    EXPECT_EQ(port_hook_table.read_byte, cpu_port_read_byte) << other;
  }
  SetUp();
  tdx_guest_probe();  // no leaf 0x21 at all: zeros
  EXPECT_EQ(port_hook_table.write_byte, cpu_port_write_byte);
  set_leaf_0x21("IntelTDX    ");
  tdx_guest_probe();
  EXPECT_EQ(port_hook_table.read_byte, tdx_port_read_byte);
  EXPECT_EQ(port_hook_table.write_byte, tdx_port_write_byte);
  EXPECT_EQ(port_hook_table.write_word, tdx_port_write_word);
}

TEST_F(TdxTest, PortRequestsCarryTheIoSubFunction) {
  auto& hv = fake::hypervisor();
  hv.tdcall = [](tdcall_regs& r) {
    r.rax = 0;
    r.r10 = 0;
    // R13 is 0 for a read. The value is wider than a byte, so 0xABCD42 must come back as 0x42.
    if (r.r13 == 0) r.r11 = 0xABCD42;
  };
  tdx_port_write_byte(0x5A, 0x3F8);
  tdx_port_write_word(0xBEEF, 0x3D4);
  EXPECT_EQ(tdx_port_read_byte(0x3FD), 0x42);
  ASSERT_EQ(hv.tdcalls.size(), 3u);
  for (const auto& r : hv.tdcalls) {
    EXPECT_EQ(r.rax, 0u);
    EXPECT_EQ(r.rcx, 0xFC00u);
    EXPECT_EQ(r.r10, 0u);
    EXPECT_EQ(r.r11, 30u);
  }
  auto fields = [](const tdcall_regs& r) { return std::make_tuple(r.r12, r.r13, r.r14, r.r15); };
  EXPECT_EQ(fields(hv.tdcalls[0]), std::make_tuple(1ull, 1ull, 0x3F8ull, 0x5Aull));
  EXPECT_EQ(fields(hv.tdcalls[1]), std::make_tuple(2ull, 1ull, 0x3D4ull, 0xBEEFull));
  EXPECT_EQ(fields(hv.tdcalls[2]), std::make_tuple(1ull, 0ull, 0x3FDull, 0ull));
  EXPECT_EQ(hv.tdcall_interrupts, (std::vector<bool>{false, false, false}));
}

TEST_F(TdxTest, AFailedReadReadsAsAnAbsentDevice) {
  fake::hypervisor().tdcall = [](tdcall_regs& r) {
    r.rax = 0;
    r.r10 = 1;
    // A value that comes with a nonzero R10 status must not reach the caller.
    r.r11 = 0x42;
  };
  EXPECT_EQ(tdx_port_read_byte(0x61), 0xFF);
  tdx_port_write_byte(1, 0x80);  // a refused write is lost without a fuss
}

TEST_F(TdxTest, TdvmcallCopiesRegistersBackOnlyWhenAsked) {
  fake::hypervisor().tdcall = [](tdcall_regs& r) {
    r.rax = 0;
    r.r10 = 7;
    r.r15 = 99;
  };
  tdvmcall_args a{1, 2, 3, 4, 5, 6};
  // R10 comes back as the result even when the argument block is left as it was.
  EXPECT_EQ(tdvmcall(&a, 0), 7u);
  EXPECT_EQ(a.r15, 6u);
  EXPECT_EQ(tdvmcall(&a, tdvmcall_return_regs | tdvmcall_enable_interrupts), 7u);
  EXPECT_EQ(a.r10, 7u);
  EXPECT_EQ(a.r15, 99u);
  EXPECT_EQ(fake::hypervisor().tdcall_interrupts.back(), true);
}

// Last in this file: the fatal path leaves its once-only mark behind.
TEST_F(TdxTest, AFailingTdcallStopsWithoutRecursingThroughTheConsole) {
  set_leaf_0x21("IntelTDX    ");
  tdx_guest_probe();
  early_serial_port = 0x3F8;  // the fatal message goes out through the failing port operations
  // Nonzero RAX, so tdvmcall goes to tdvmcall_fatal instead of returning.
  fake::hypervisor().tdcall = [](tdcall_regs& r) { r.rax = 0xC0000000; };
  EXPECT_THROW(tdx_port_write_byte('x', 0x3F8), halted);
  // The first failure, then the first port write of the fatal message, which halts.
  EXPECT_EQ(fake::hypervisor().tdcalls.size(), 2u);
}

}  // namespace
