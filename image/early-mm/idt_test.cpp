#include "image/early-mm/idt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "image/decompressor/console.h"
#include "image/early-mm/boot_ident_maps.h"
#include "image/format/param_block.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"

// The entry stubs are assembly of the image; here they are only addresses.
extern "C" {
void vc_entry_stub_early() {}
void vc_entry_stub_ghcb() {}
void pf_entry_stub() {}
void nmi_entry_stub() {}
char _head[16];
}

namespace {

struct halted {};

u64 address_of(void (*f)()) { return reinterpret_cast<u64>(f); }

u64 gate_target(const idt_gate64& g) {
  return u64(g.offset_low) | u64(g.offset_mid) << 16 | u64(g.offset_high) << 32;
}

bool gate_empty(const idt_gate64& g) {
  static const idt_gate64 zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

class IdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_system_regs();
    std::memset(boot_exception_table, 0, sizeof boot_exception_table);
    sev_status_bits = 0;
  }
  void expect_gate(int vector, void (*stub)()) {
    const auto& g = boot_exception_table[vector];
    EXPECT_EQ(gate_target(g), address_of(stub)) << "vector " << vector;
    EXPECT_EQ(g.selector, 0x10) << "vector " << vector;
    EXPECT_EQ(g.ist, 0) << "vector " << vector;
    EXPECT_EQ(g.type_attr, 0x8F) << "vector " << vector;
    EXPECT_EQ(g.reserved, 0u) << "vector " << vector;
  }
  void expect_only(std::initializer_list<int> present) {
    for (int v = 0; v < boot_exception_vectors; ++v) {
      bool wanted = std::find(present.begin(), present.end(), v) != present.end();
      EXPECT_EQ(!gate_empty(boot_exception_table[v]), wanted) << "vector " << v;
    }
  }
  void expect_loaded_table() {
    EXPECT_EQ(fake::system_regs().idt_limit, 0x1FF);
    EXPECT_EQ(fake::system_regs().idt_base, reinterpret_cast<u64>(boot_exception_table));
  }
};

TEST_F(IdtTest, GateSplitsTheHandlerAddress) {
  idt_gate64 g = idt_make_gate(0x123456789ABCDEF0ull);
  EXPECT_EQ(g.offset_low, 0xDEF0);
  EXPECT_EQ(g.offset_mid, 0x9ABC);
  EXPECT_EQ(g.offset_high, 0x12345678u);
  EXPECT_EQ(g.selector, 0x10);
  EXPECT_EQ(g.type_attr, 0x8F);
}

TEST_F(IdtTest, EarlyTableHasOnlyTheVcGate) {
  idt_install_early();
  expect_only({29});
  expect_gate(29, vc_entry_stub_early);
  expect_loaded_table();
}

TEST_F(IdtTest, FullTableWithoutSevEsHasPageFaultAndNmiOnly) {
  idt_install_early();  // the copy carries the early gate; it must not survive
  idt_install_full();
  expect_only({2, 14});
  expect_gate(2, nmi_entry_stub);
  expect_gate(14, pf_entry_stub);
  expect_loaded_table();
}

TEST_F(IdtTest, FullTableWithSevEsServesVcThroughTheGhcb) {
  sev_status_bits = sev_status_sev | sev_status_es;
  idt_install_early();
  idt_install_full();
  expect_only({2, 14, 29});
  expect_gate(29, vc_entry_stub_ghcb);
}

TEST_F(IdtTest, ReleaseLoadsAnEmptyTable) {
  idt_install_full();
  idt_release();
  EXPECT_EQ(fake::system_regs().idt_limit, 0);
  EXPECT_EQ(fake::system_regs().idt_base, 0u);
}

TEST_F(IdtTest, NmiHandlerLeavesTheFrameAlone) {
  exception_frame frame{};
  frame.rip = 0x1234;
  frame.rax = 7;
  exception_frame before = frame;
  nmi_handler_noop(&frame, 0);
  EXPECT_EQ(std::memcmp(&frame, &before, sizeof frame), 0);
}

class PageFaultTest : public IdtTest {
 protected:
  void SetUp() override {
    IdtTest::SetUp();
    fake::cpu().on_halt = [] { throw halted{}; };
    port_hook_table = {cpu_port_read_byte, cpu_port_write_byte, cpu_port_write_word};
    early_serial_port = 0x3F8;
    screen_cols = screen_rows = 0;
  }
  std::string serial() {
    std::string out;
    for (const auto& a : fake::io().writes_to(0x3F8)) out += char(a.value);
    return out;
  }
};

TEST_F(PageFaultTest, FaultIsReportedWithCodeAddressAndRelativeRip) {
  fake::system_regs().cr2 = 0x123456789;
  exception_frame frame{};
  frame.rip = reinterpret_cast<u64>(_head) + 0x4abc;
  EXPECT_THROW(page_fault_on_demand(&frame, 3), halted);
  EXPECT_EQ(serial(),
            "Unexpected page-fault:\r\nError Code: 0000000000000003"
            "\r\nCR2: 0x0000000123456789"
            "\r\nRIP relative to _head: 0x0000000000004abc\r\n"
            "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
}

}  // namespace
