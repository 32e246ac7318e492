// The display step until mode selection exists: keep the mode the BIOS left and record it.
#include "image/realmode/block.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"

namespace {

u8 video_adapter_kind;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA

u16 bios_data16(u16 off) {
  return u16(rm_far_read8(0, off) | (rm_far_read8(0, u16(off + 1)) << 8));
}

void detect_adapter() {
  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0x1200;
  regs.ebx = 0x10;
  invoke_bios_interrupt(0x10, &regs, &regs);
  blk::put16(blk::ega_info_bx, reg_lo16(regs.ebx));
  if (reg_lo8(regs.ebx) == 0x10) {
    video_adapter_kind = 0;
    return;
  }
  int_call_frame_init(&regs);
  regs.eax = 0x1A00;
  invoke_bios_interrupt(0x10, &regs, &regs);
  if (reg_lo8(regs.eax) == 0x1A) {
    video_adapter_kind = 2;
    blk::put8(blk::display_type, 1);
  } else {
    video_adapter_kind = 1;
  }
}

void capture_cursor_state() {
  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0x0300;
  regs.ebx = 0;
  invoke_bios_interrupt(0x10, &regs, &regs);
  blk::put8(blk::cursor_col, reg_lo8(regs.edx));
  blk::put8(blk::cursor_row, reg_hi8(regs.edx));
  u8 cl = reg_lo8(regs.ecx), ch = reg_hi8(regs.ecx);
  if ((ch & 0x20) || (cl & 0x1F) < (ch & 0x1F))
    blk::put8(blk::display_flags, blk::get8(blk::display_flags) | 1);
}

void capture_text_mode_info() {
  capture_cursor_state();
  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0x0F00;
  invoke_bios_interrupt(0x10, &regs, &regs);
  blk::put8(blk::bios_video_mode, reg_lo8(regs.eax) & 0x7F);
  blk::put16(blk::display_page, reg_hi8(regs.ebx));
  blk::put16(blk::char_height, bios_data16(0x485));
  blk::put8(blk::text_cols, u8(bios_data16(0x44A)));
  blk::put8(blk::text_rows, video_adapter_kind == 0 ? 25 : u8(rm_far_read8(0, 0x484) + 1));
}

}  // namespace

void video_mode_setup() {
  realmode_heap_next = rm_image_end();
  detect_adapter();
  capture_text_mode_info();
}
