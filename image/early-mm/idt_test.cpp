/*
 * Checks the gates that idt_install_early and idt_install_full write and the table pointer they
 * load. Each test runs the install functions against the fake system registers, then reads
 * boot_exception_table back, either field by field or as raw bytes, and looks at the limit and
 * base that the fake recorded. The table is a global that outlives a test, so SetUp clears it. The
 * expected handlers are the empty stubs below, whose addresses must differ for the checks to tell
 * them apart.
 */
#include "image/early-mm/idt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image/guest/sev.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"
#include "testing/fakes/guest_hooks_fake.h"

// The entry stubs are assembly of the image; here they are only addresses.
extern "C" {
void vc_entry_stub_early() {}
void vc_entry_stub_ghcb() {}
void pf_entry_stub() {}
void pf_entry_stub_early() {}
void nmi_entry_stub() {}
}

namespace {

u64 address_of(void (*f)()) { return reinterpret_cast<u64>(f); }

// Undoes the split made by idt_make_gate. Each part is widened to u64 before its shift, since
// offset_high moved up by 32 would not fit its own type.
u64 gate_target(const idt_gate64& g) {
  return u64(g.offset_low) | u64(g.offset_mid) << 16 | u64(g.offset_high) << 32;
}

// The fields add up to exactly 16 bytes, so there is no padding that could make the byte
// comparison fail by chance.
bool gate_empty(const idt_gate64& g) {
  static const idt_gate64 zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

class IdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_system_regs();
    fake::reset_guest_hooks();
    std::memset(boot_exception_table, 0, sizeof boot_exception_table);
  }
  void expect_gate(int vector, void (*stub)()) {
    const auto& g = boot_exception_table[vector];
    EXPECT_EQ(gate_target(g), address_of(stub)) << "vector " << vector;
    EXPECT_EQ(g.selector, 0x10) << "vector " << vector;
    EXPECT_EQ(g.ist, 0) << "vector " << vector;
    EXPECT_EQ(g.type_attr, 0x8F) << "vector " << vector;
    EXPECT_EQ(g.reserved, 0u) << "vector " << vector;
  }
  // Checks both directions: a listed vector must have a gate, and an unlisted one must be all
  // zero, so a stray or leftover gate fails too.
  void expect_only(std::initializer_list<int> present) {
    for (int v = 0; v < boot_exception_vectors; ++v) {
      bool wanted = std::find(present.begin(), present.end(), v) != present.end();
      EXPECT_EQ(!gate_empty(boot_exception_table[v]), wanted) << "vector " << v;
    }
  }
  // 32 gates of 16 bytes take 512 bytes, and the limit is the offset of the last byte: 511, or
  // 0x1FF.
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

// The processor reads the gates as bytes: offset 0-15, selector 0x10, IST 0, type 0x8F,
// offset 16-31, offset 32-63, four zero bytes.
std::vector<u8> gate_bytes(u64 handler) {
  std::vector<u8> b = {u8(handler), u8(handler >> 8), 0x10, 0, 0, 0x8F, u8(handler >> 16),
                       u8(handler >> 24)};
  // Bytes 4 to 7 of the address, bits 32-63, which follow the first 8 bytes of the gate.
  for (int i = 4; i < 8; ++i) b.push_back(u8(handler >> (8 * i)));
  b.insert(b.end(), 4, 0);
  return b;
}

std::vector<u8> table_bytes_of(int vector) {
  const u8* p = reinterpret_cast<const u8*>(boot_exception_table) + 16 * vector;
  return {p, p + 16};
}

TEST_F(IdtTest, EveryGateOfBothTablesHasTheProcessorsByteLayout) {
  struct {
    bool full, sev_es;
    std::vector<std::pair<int, void (*)()>> gates;
  } stages[] = {
      {false, false, {{14, pf_entry_stub_early}, {29, vc_entry_stub_early}}},
      {true, false, {{2, nmi_entry_stub}, {14, pf_entry_stub}}},
      {true, true, {{2, nmi_entry_stub}, {14, pf_entry_stub}, {29, vc_entry_stub_ghcb}}},
  };
  for (const auto& st : stages) {
    std::memset(boot_exception_table, 0, sizeof boot_exception_table);
    // Set before the installs, because idt_install_full reads it to choose between the GHCB stub
    // and an empty gate for vector 29.
    sev_status_bits = st.sev_es ? sev_status_sev | sev_status_es : 0;
    // The early install runs in the full stages as well, so the stage without SEV-ES proves that
    // vector 29 is wiped and not merely never written.
    idt_install_early();
    if (st.full) idt_install_full();
    for (int v = 0; v < boot_exception_vectors; ++v) {
      std::vector<u8> want(16, 0);
      for (const auto& [vector, stub] : st.gates)
        if (vector == v) want = gate_bytes(address_of(stub));
      EXPECT_EQ(table_bytes_of(v), want) << "vector " << v << (st.full ? " full" : " early");
    }
    expect_loaded_table();
  }
}

TEST_F(IdtTest, EarlyTableStopsPageFaultsAndServesVc) {
  idt_install_early();
  expect_only({14, 29});
  expect_gate(14, pf_entry_stub_early);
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

// The limit and base are nonzero after the full install, so the zeros seen here can only come from
// the release, which also tears down the GHCB page once.
TEST_F(IdtTest, ReleaseLoadsAnEmptyTable) {
  idt_install_full();
  idt_release();
  EXPECT_EQ(fake::system_regs().idt_limit, 0);
  EXPECT_EQ(fake::system_regs().idt_base, 0u);
  EXPECT_EQ(fake::guest_hooks().ghcb_teardowns, 1);
}

TEST_F(IdtTest, NmiHandlerLeavesTheFrameAlone) {
  exception_frame frame{};
  frame.rip = 0x1234;
  frame.rax = 7;
  exception_frame before = frame;
  nmi_handler_noop(&frame, 0);
  EXPECT_EQ(std::memcmp(&frame, &before, sizeof frame), 0);
}

}  // namespace
