// Memory size (E820, E801, 88h) and keyboard state from the BIOS.
#include "image/realmode/block.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"
#include "image/realmode/rmstring.h"

namespace {

constexpr u32 smap = 0x534D4150;  // "SMAP"

// Reused for every E820 call and never cleared between them: a BIOS that writes only 16
// bytes leaves the previous reply's type in place.
u8 e820_reply[20];

void query_e820() {
  int_call_frame req;
  int_call_frame_init(&req);
  req.eax = 0xE820;
  req.ecx = sizeof e820_reply;
  req.edx = smap;
  req.edi = rm_near_offset(e820_reply);
  req.ebx = 0;
  u32 count = 0;
  for (;;) {
    int_call_frame out;
    invoke_bios_interrupt(0x15, &req, &out);
    req.ebx = out.ebx;
    if (out.eflags & eflags_carry) break;
    if (out.eax != smap) {
      count = 0;
      break;
    }
    realmode_memcpy(blk::at(u16(blk::e820_ranges + count * blk::e820_range_size)), e820_reply,
                    blk::e820_range_size);
    count++;
    if (!req.ebx || count == blk::e820_max_ranges) break;
  }
  blk::put8(blk::e820_range_count, u8(count));
}

void query_e801() {
  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0xE801;
  invoke_bios_interrupt(0x15, &regs, &regs);
  if (regs.eflags & eflags_carry) return;
  u16 ax = reg_lo16(regs.eax), bx = reg_lo16(regs.ebx);
  u16 cx = reg_lo16(regs.ecx), dx = reg_lo16(regs.edx);
  if (cx || dx) {
    ax = cx;
    bx = dx;
  }
  if (ax > 0x3C00) return;
  u32 kib = ax < 0x3C00 ? ax : u32(bx) * 64 + 0x3C00;
  blk::put32(blk::mem_above_1m_kib, kib);
}

void query_88h() {
  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0x8800;
  invoke_bios_interrupt(0x15, &regs, &regs);
  blk::put16(blk::ext_mem_88h_kib, reg_lo16(regs.eax));
}

}  // namespace

void query_bios_memory() {
  query_e820();
  query_e801();
  query_88h();
}

void query_keyboard() {
  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0x0200;
  invoke_bios_interrupt(0x16, &regs, &regs);
  blk::put8(blk::keyboard_shift_state, reg_lo8(regs.eax));

  int_call_frame_init(&regs);
  regs.eax = 0x0305;  // shortest delay, fastest repeat
  regs.ebx = 0;
  invoke_bios_interrupt(0x16, &regs, nullptr);
}
