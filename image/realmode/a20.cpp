// Opening the A20 gate: already open, BIOS, keyboard controller, fast gate.
#include "image/realmode/a20.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"

namespace {

u8 in8(u16 port) { return realmode_port_hooks.read_byte(port); }
void out8(u8 value, u16 port) { realmode_port_hooks.write_byte(value, port); }

}  // namespace

void port80_delay() { out8(0, 0x80); }

// Linear 0x200 and 0x100200 are the same memory while A20 is off.
u32 a20_wraparound_probe(u32 passes) {
  // Each pass writes a new value, so an open gate is not missed merely because the word at
  // 0x100200 already equals the first one written. Returns the nonzero XOR at the first mismatch,
  // or 0 when all passes match or passes is 0.
  u32 saved = rm_far_read32(0x0000, 0x200);
  u32 value = saved;
  u32 result = 0;
  while (passes--) {
    value++;
    rm_far_write32(0x0000, 0x200, value);
    port80_delay();
    u32 seen = rm_far_read32(0xFFFF, 0x210);
    if (seen != value) {
      result = seen ^ value;
      break;
    }
  }
  // Address 0x200 lies in the real-mode interrupt vector table, so the word is put back on both
  // exits.
  rm_far_write32(0x0000, 0x200, saved);
  return result;
}

int wait_8042_ready() {
  // Counts 0xFF readings in total, not in a row. 0xFF also has bit 0 set, so each one drains port
  // 0x60, except the 32nd, which returns first.
  int absent_budget = 32;
  for (u32 pass = 0; pass < 100000; pass++) {
    port80_delay();
    u8 status = in8(0x64);
    if (status == 0xFF && --absent_budget == 0) return -1;
    if (status & 0x01) {
      port80_delay();
      in8(0x60);
    } else if (!(status & 0x02)) {
      return 0;
    }
  }
  return -1;
}

int a20_gate_open_using(u32 (*probe)(u32 passes)) {
  for (int attempt = 0; attempt < 255; attempt++) {
    if (probe(32)) return 0;

    int_call_frame regs;
    int_call_frame_init(&regs);
    regs.eax = 0x2401;
    invoke_bios_interrupt(0x15, &regs, nullptr);
    if (probe(32)) return 0;

    int controller = wait_8042_ready();
    if (probe(32)) return 0;
    if (controller == 0) {
      wait_8042_ready();
      out8(0xD1, 0x64);  // write output port
      wait_8042_ready();
      out8(0xDF, 0x60);  // A20 on
      wait_8042_ready();
      out8(0xFF, 0x64);  // null command
      wait_8042_ready();
      if (probe(0x200000)) return 0;
    }

    // Bit 1 turns A20 on, while bit 0 would reset the machine: 0x01 is written back as 0x02.
    u8 v = in8(0x92);
    out8(u8((v & 0xFE) | 0x02), 0x92);
    if (probe(0x200000)) return 0;
  }
  return -1;
}

int a20_gate_open() { return a20_gate_open_using(a20_wraparound_probe); }
