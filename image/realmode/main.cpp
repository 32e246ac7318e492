// The setup's main sequence, its BIOS console and the register-frame preparation.
#include "image/realmode/block.h"
#include "image/realmode/cpu.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"
#include "image/realmode/rmstring.h"

extern "C" {
alignas(16) u8 realmode_param_block[4096];
realmode_port_hook_table realmode_port_hooks;
u32 realmode_serial_port;
u16 realmode_heap_end;
u16 realmode_heap_next;
}

// Carry is set beforehand so that a BIOS which ignores the call still reads as having failed. The
// interrupt flag is clear in the frame, and the registers not set here are zero.
void int_call_frame_init(int_call_frame* frame) {
  realmode_memset(frame, 0, sizeof *frame);
  frame->eflags = eflags_carry;
  frame->ds = frame->es = rm_data_segment();
  frame->fs = rm_fs_segment();
  frame->gs = rm_gs_segment();
}

int_call_frame bios_regs;

int_call_frame& bios_frame(u16 ax, u16 bx, u16 cx) {
  int_call_frame_init(&bios_regs);
  bios_regs.eax = ax;
  bios_regs.ebx = bx;
  bios_regs.ecx = cx;
  return bios_regs;
}

// The reply overwrites the request in bios_regs, so callers can read the other registers from
// there, and a new request has to start again with bios_frame.
u16 call_bios(u8 vector) {
  invoke_bios_interrupt(vector, &bios_regs, &bios_regs);
  return reg_lo16(bios_regs.eax);
}

void realmode_console_write_char(int ch) {
  if (ch == '\n') realmode_console_write_char('\r');
  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0x0E00 | u8(ch);
  regs.ebx = 0x0007;
  regs.ecx = 1;
  invoke_bios_interrupt(0x10, &regs, nullptr);
  if (u32 port = realmode_serial_port) {
    // Offset 5 is the UART line status register and 0x20 its transmitter-empty bit. After 65535
    // reads without it the byte is sent anyway, so a dead port slows the boot but cannot hang it.
    for (u32 tries = 0xFFFF; tries; tries--) {
      if (realmode_port_hooks.read_byte(u16(port + 5)) & 0x20) break;
      rm_pause();
    }
    realmode_port_hooks.write_byte(u8(ch), u16(port));
  }
}

void realmode_console_write(const char* text) {
  while (*text) realmode_console_write_char(u8(*text++));
}

// The heap ends below the loader's limit (plus its slack) and 1 KiB below the stack, in
// full-width arithmetic: a limit near the top of the segment, a stack pointer below 1 KiB
// or a limit below the setup's end must give a small or empty heap, never a wrapped one.
void realmode_set_heap_end() {
  s32 image_end = rm_image_end();
  s32 end = image_end;
  if (blk::heap_valid()) {
    s32 by_limit = s32(blk::get16(blk::realmode_heap_limit)) + 0x200;
    s32 by_stack = s32(rm_stack_pointer()) - 0x400;
    end = by_limit < by_stack ? by_limit : by_stack;
    if (end < image_end) end = image_end;
  } else {
    realmode_console_write("WARNING: Ancient bootloader, some functionality may be limited!\n");
  }
  realmode_heap_end = u16(end);
}

namespace {

void copy_header() {
  realmode_memcpy(blk::at(blk::header_start), rm_near(blk::header_start),
                  blk::header_end - blk::header_start);
}

// Applies only when the header carries no command line. With a move size of 0x8000, offset 0x9000
// is taken in segment 0x9000 and gives 0x90000 + 0x9000 = 0x99000, while offset 0x0100 is taken
// relative to the setup segment.
void old_cmdline_convention() {
  u16 magic, offset;
  __builtin_memcpy(&magic, rm_near(0x20), 2);
  __builtin_memcpy(&offset, rm_near(0x22), 2);
  if (blk::cmdline() || magic != 0xA33F) return;
  u32 seg = offset >= blk::get16(blk::old_cmdline_move_size) ? 0x9000 : rm_data_segment();
  blk::put32(blk::cmdline_addr_lo, seg * 16 + offset);
}

void operating_mode_hint() {
  bios_frame(0xEC00, 2);  // long mode
  call_bios(0x15);
}

void query_e980() {
  bios_frame(0xE980).edx = 0x47534943;
  call_bios(0x15);
  blk::put32(blk::bios_e980_result + 0, bios_regs.eax);
  blk::put32(blk::bios_e980_result + 4, bios_regs.ebx);
  blk::put32(blk::bios_e980_result + 8, bios_regs.ecx);
  blk::put32(blk::bios_e980_result + 12, bios_regs.edx);
}

}  // namespace

// The port hooks come first because serial output goes through them. copy_header fills the block
// fields that the command-line, serial and heap steps read, and the heap is empty until
// realmode_set_heap_end runs. The memory and disk queries wait until the CPU check has passed.
void realmode_main() {
  realmode_port_hooks = {realmode_port_read_byte, realmode_port_write_byte,
                         realmode_port_write_word};
  realmode_heap_next = realmode_heap_end = rm_image_end();
  copy_header();
  old_cmdline_convention();
  realmode_serial_console_from_cmdline();
  u32 line = blk::cmdline();
  // A line above 1 MiB is out of real-mode reach, so it is not searched and the message is printed
  // anyway.
  if (line > 0xFFFFF || realmode_cmdline_has_word_at(line, "debug"))
    realmode_console_write("early console in setup code\n");
  realmode_set_heap_end();
  if (cpu_requirements_report()) {
    realmode_console_write("Unable to boot - please use a kernel appropriate for your CPU.\n");
    realmode_halt_forever();
  }
  operating_mode_hint();
  query_bios_memory();
  query_keyboard();
  if (s32(realmode_cpu_level) > 5) query_e980();
  probe_bios_disks();
  video_mode_setup();
  enter_protected_mode();
}
