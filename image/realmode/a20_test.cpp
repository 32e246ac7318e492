/*
 * Runs the A20 opening sequence and the switch to protected mode on a simulated machine and judges
 * them by its port log, BIOS calls and final registers. Each gate test chooses which method works,
 * then checks that the methods before it were tried and those after it were not. The switch tests
 * begin with the gate already open, so their logs hold the masking writes without any gate
 * traffic. Loops over several cases call SetUp again for each row, because logs and counts add up
 * within one run.
 */
#include <vector>

#include "image/realmode/a20.h"
#include "image/realmode/test_support.h"

extern "C" u8 pm_handover_gdt[40];

namespace {

class a20_test : public realmode_test {
 protected:
  // A nonzero width marks a write in the log. Delay writes to port 0x80 are left out, so expected
  // lists hold only gate commands.
  static std::vector<realmode_port_access> gate_writes() {
    std::vector<realmode_port_access> out;
    for (auto& a : rm_machine().port_log)
      if (a.width && (a.port == 0x64 || a.port == 0x60 || a.port == 0x92)) out.push_back(a);
    return out;
  }
  static u32 reads_of(u16 port) {
    u32 n = 0;
    for (auto& a : rm_machine().port_log) n += (!a.width && a.port == port);
    return n;
  }
};

TEST_F(a20_test, already_on_needs_nothing) {
  rm_machine().a20 = true;
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_TRUE(bios_fake().calls.empty());
  EXPECT_TRUE(gate_writes().empty());
}

TEST_F(a20_test, bios_opens_it_on_the_first_attempt) {
  // The probe before the BIOS call fails and the one after it succeeds, so the sequence returns
  // before it sends the controller anything.
  bios_fake().service = [](u8 v, const int_call_frame& in, int_call_frame& out) {
    if (v == 0x15 && in.eax == 0x2401) {
      rm_machine().a20 = true;
      bios_succeed(out);
    }
  };
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_EQ(bios_fake().calls.size(), 1u);
  EXPECT_TRUE(gate_writes().empty());
}

TEST_F(a20_test, keyboard_controller_method) {
  rm_machine().kbc_opens_a20 = true;
  EXPECT_EQ(a20_gate_open(), 0);
  std::vector<realmode_port_access> expected = {{0x64, 0xD1, 1}, {0x60, 0xDF, 1}, {0x64, 0xFF, 1}};
  EXPECT_EQ(gate_writes(), expected);
}

TEST_F(a20_test, without_8042_the_fast_gate_is_used_in_the_same_attempt) {
  rm_machine().kbc_present = false;
  rm_machine().fast_gate_opens_a20 = true;
  rm_machine().port92 = 0x01;  // reset bit set: must be cleared, not pulsed
  EXPECT_EQ(a20_gate_open(), 0);
  std::vector<realmode_port_access> expected = {{0x92, 0x02, 1}};
  EXPECT_EQ(gate_writes(), expected);
  // One wait gives up at its 32nd status read, and the -1 skips the command sequence with its four
  // further waits.
  EXPECT_EQ(reads_of(0x64), 32u);
  EXPECT_EQ(bios_fake_calls(0x15, 0x2401).size(), 1u);
}

std::vector<u32> probe_passes;
// Zero means the gate is still shut, so all the methods are tried on each attempt, and the
// recorded pass counts show the order of the probes.
u32 never_open(u32 passes) {
  probe_passes.push_back(passes);
  return 0;
}

TEST_F(a20_test, gate_that_never_opens_fails_after_255_attempts) {
  struct never_case {
    bool kbc;
    // Short probes run at the start, after the BIOS call and after the controller wait; long ones
    // follow the controller commands and the fast gate. Without a controller one long probe drops
    // out, giving 4 * 255 = 1020 calls instead of 1275.
    std::vector<u32> per_attempt;
  } cases[] = {
      {true, {32, 32, 32, 0x200000, 0x200000}},
      {false, {32, 32, 32, 0x200000}},
  };
  for (auto& c : cases) {
    SetUp();
    rm_machine().kbc_present = c.kbc;
    probe_passes.clear();
    EXPECT_EQ(a20_gate_open_using(never_open), -1);
    EXPECT_EQ(bios_fake_calls(0x15, 0x2401).size(), 255u);
    ASSERT_EQ(probe_passes.size(), 255 * c.per_attempt.size());
    EXPECT_EQ(std::vector<u32>(probe_passes.begin(), probe_passes.begin() + c.per_attempt.size()),
              c.per_attempt);
    EXPECT_EQ(rm_machine().writes_to(0x92).size(), 255u);
  }
}

TEST_F(a20_test, wraparound_probe_restores_the_vector_word) {
  auto& m = rm_machine();
  m.put_phys(0x200, "\x11\x22\x33\x44", 4);
  // With zero passes the loop body is skipped: no write, no delay, and the result looks like a
  // shut gate.
  EXPECT_EQ(a20_wraparound_probe(0), 0u);
  EXPECT_EQ(m.writes_to(0x80).size(), 0u);
  EXPECT_EQ(a20_wraparound_probe(8), 0u);  // A20 off: every write mirrored
  EXPECT_EQ(m.writes_to(0x80).size(), 8u);
  m.a20 = true;
  m.put_phys(0x100200, "\x11\x22\x33\x44", 4);
  // The first pass writes 0x44332212 at 0x200 while 0x100200 keeps 0x44332211, so the probe stops
  // there with 0x03. That single pass brings the delay count from 8 to 9.
  EXPECT_EQ(a20_wraparound_probe(8), 0x44332211u ^ 0x44332212u);
  EXPECT_EQ(m.writes_to(0x80).size(), 9u);
  EXPECT_EQ(std::memcmp(&m.phys[0x200], "\x11\x22\x33\x44", 4), 0);
}

TEST_F(a20_test, controller_wait_results) {
  struct wait_case {
    std::vector<u8> statuses;  // the last repeats
    int result;
    // Reads of port 0x60. In the last row 0xFF has bit 0 set, which costs one data read before
    // 0x00 reports ready.
    u32 data_reads;
  } cases[] = {
      {{0x00}, 0, 0},
      {{0x01, 0x01, 0x00}, 0, 2},  // output waiting is read and dropped
      {{0xFF}, -1, 31},            // absent: 32 reads of 0xFF
      {{0x02}, -1, 0},             // input never drains
      {{0xFF, 0x00}, 0, 1},
  };
  for (auto& c : cases) {
    SetUp();
    size_t next = 0;
    rm_machine().port_in_override = [&](u16 port, u8* v) {
      // Only status reads advance through the list, so the data reads in between do not use up
      // entries.
      if (port != 0x64) return false;
      *v = c.statuses[std::min(next++, c.statuses.size() - 1)];
      return true;
    };
    EXPECT_EQ(wait_8042_ready(), c.result);
    EXPECT_EQ(reads_of(0x60), c.data_reads);
  }
}

class switch_test : public a20_test {
 protected:
  void SetUp() override {
    a20_test::SetUp();
    rm_machine().a20 = true;
    blk::put32(blk::pm_entry_address, 0x100000);
  }
  static std::vector<realmode_port_access> switch_writes() {
    std::vector<realmode_port_access> out;
    for (auto& a : rm_machine().port_log)
      if (a.width && a.port != 0x80) out.push_back(a);
    return out;
  }
};

TEST_F(switch_test, masks_everything_and_jumps_with_block_and_entry) {
  blk::put32(blk::pm_entry_address, 0x2345000);
  // The simulated jump throws, which hands control back to the test so it can inspect the machine.
  EXPECT_THROW(enter_protected_mode(), realmode_entered_pm);
  auto& m = rm_machine();
  EXPECT_TRUE(m.irq_disabled);
  std::vector<realmode_port_access> expected = {
      {0x70, 0x80, 1}, {0xF0, 0, 1}, {0xF1, 0, 1}, {0xA1, 0xFF, 1}, {0x21, 0xFB, 1}};
  EXPECT_EQ(switch_writes(), expected);
  // each of these port writes is followed by the bus delay
  for (size_t i = 0; i + 1 < m.port_log.size(); i++)
    if (m.port_log[i].width && m.port_log[i].port != 0x80) {
      EXPECT_EQ(m.port_log[i + 1].port, 0x80) << i;
      EXPECT_EQ(m.port_log[i + 1].value, 0u);
    }
  EXPECT_EQ(m.idtr.limit, 0);
  EXPECT_EQ(m.idtr.base, 0u);
  // Descriptor table bases and the jump arguments are linear addresses, so the data segment times
  // 16 is added to each near offset.
  u32 seg = u32(m.ds) * 16;
  // A GDT limit is the table size minus one: five 8-byte descriptors are 40 bytes, hence 0x27.
  EXPECT_EQ(m.gdtr.limit, 0x27);
  EXPECT_EQ(m.gdtr.base, seg + rm_near_offset(pm_handover_gdt));
  EXPECT_EQ(m.jump_block, seg + rm_near_offset(realmode_param_block));
  EXPECT_EQ(m.jump_entry, 0x2345000u);
  // Two empty entries, then flat 4 GiB code (0x9B) and data (0x93) segments, then a 32-bit TSS
  // (0x89) with base 0x1000 and limit 0x67.
  const u8 gdt[40] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0xFF, 0xFF, 0, 0, 0, 0x9B, 0xCF, 0, 0xFF, 0xFF, 0, 0, 0, 0x93, 0xCF, 0,
                      0x67, 0, 0, 0x10, 0, 0x89, 0, 0};
  EXPECT_EQ(std::memcmp(pm_handover_gdt, gdt, 40), 0);
}

TEST_F(switch_test, loader_hook_replaces_interrupt_and_nmi_masking) {
  blk::put32(blk::pre_switch_hook, 0x90000123);
  EXPECT_THROW(enter_protected_mode(), realmode_entered_pm);
  EXPECT_EQ(rm_machine().far_hook_calls, std::vector<u32>{0x90000123});
  EXPECT_FALSE(rm_machine().irq_disabled);
  EXPECT_TRUE(rm_machine().writes_to(0x70).empty());
  // The hook takes over only the interrupt flag and the NMI mask; the interrupt controller is
  // still masked afterwards.
  EXPECT_EQ(rm_machine().writes_to(0x21).size(), 1u);
}

// Fails at once, sparing the test 255 attempts with long probes.
int a20_stays_off() { return -1; }

TEST_F(switch_test, a20_that_stays_off_stops_before_touching_the_controllers) {
  EXPECT_THROW(enter_protected_mode_with(a20_stays_off), realmode_halted);
  EXPECT_EQ(bios_fake().screen, "A20 gate not responding, unable to boot...\r\n");
  // NMI masking comes before the A20 step, so its write is logged; the coprocessor and interrupt
  // controller writes come later and are never reached.
  std::vector<realmode_port_access> expected = {{0x70, 0x80, 1}};
  EXPECT_EQ(switch_writes(), expected);
  EXPECT_EQ(rm_machine().jump_entry, 0u);
}

}  // namespace
