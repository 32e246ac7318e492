// The last step of the setup: quiet the machine and jump to the protected-mode part.
#include "image/realmode/a20.h"
#include "image/realmode/block.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"

extern "C" {
// Written by the processor when the task register is loaded (busy bit), so not const.
alignas(8) u8 pm_handover_gdt[5 * 8] = {
    0,    0,    0,    0,    0,    0,    0,    0,     // 0x00 null
    0,    0,    0,    0,    0,    0,    0,    0,     // 0x08
    0xFF, 0xFF, 0,    0,    0,    0x9B, 0xCF, 0,     // 0x10 flat 32-bit code
    0xFF, 0xFF, 0,    0,    0,    0x93, 0xCF, 0,     // 0x18 flat data
    0x67, 0,    0,    0x10, 0,    0x89, 0,    0,     // 0x20 TSS at 0x1000
};
}

namespace {

void out8_delayed(u8 value, u16 port) {
  realmode_port_hooks.write_byte(value, port);
  port80_delay();
}

}  // namespace

void enter_protected_mode() { enter_protected_mode_with(a20_gate_open); }

void enter_protected_mode_with(int (*open_a20)()) {
  if (u32 hook = blk::get32(blk::pre_switch_hook)) {
    rm_call_far_hook(hook);
  } else {
    rm_irq_disable();
    out8_delayed(0x80, 0x70);  // NMI off
  }
  if (open_a20()) {
    realmode_console_write("A20 gate not responding, unable to boot...\n");
    realmode_halt_forever();
  }
  out8_delayed(0, 0xF0);  // coprocessor reset
  out8_delayed(0, 0xF1);
  out8_delayed(0xFF, 0xA1);  // second controller: all lines masked
  out8_delayed(0xFB, 0x21);  // first controller: all but the cascade

  static const rm_table_register pm_handover_idtr = {0, 0};
  rm_load_idt(&pm_handover_idtr);
  u32 seg_base = u32(rm_data_segment()) * 16;
  static rm_table_register pm_handover_gdtr;
  pm_handover_gdtr.limit = sizeof pm_handover_gdt - 1;
  pm_handover_gdtr.base = seg_base + rm_near_offset(pm_handover_gdt);
  rm_load_gdt(&pm_handover_gdtr);
  pm_jump16(seg_base + rm_near_offset(realmode_param_block), blk::get32(blk::pm_entry_address));
}
