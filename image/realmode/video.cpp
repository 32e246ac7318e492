// Video mode selection: the loader's mode number or the user's choice from the menu, the
// text-mode state for the kernel, and the user's screen kept across the mode change.
#include "image/realmode/block.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"
#include "image/realmode/video.h"

namespace {

// Runs the display step from a requested mode number to a finished text or graphics state.
// video_mode_setup records the present text mode, copies the screen to the real-mode heap, lets
// the adapters probe, and loops between apply_video_mode and the menu until a number is accepted.
// The copy must come before the probes, since they allocate on the same heap and a scan changes
// modes. Afterwards the text state is captured again, because restore_screen paints the old cells
// into the new dimensions. Sizes, cursor and flags travel through the shared video state and the
// blk fields.
constexpr u16 blank_cell = 0x0720;
// A clock that never ticks would keep the menu waiting for ever: this many passes without
// a change of its seconds count as the time-out (well over a second on any machine).
constexpr u32 frozen_clock_passes = 0x100000;

// For AH=01h the BIOS answers in the zero flag, set while no key waits, so that request yields 0
// or 1; other requests yield the character in AL.
int int16(u16 ax) {
  bios_frame(ax);
  call_bios(0x16);
  return (ax == 0x0100) ? !(bios_regs.eflags & eflags_zero) : reg_lo8(bios_regs.eax);
}

// show_menu and apply_video_mode must both skip by this test, or the key shown beside a mode would
// select another one.
bool listed(const video_mode_entry& e) { return e.cols && e.rows; }

void save_screen() {
  u32 bytes = 2 * video.saved_text_cols * video.saved_text_rows;
  // An 80x25 screen takes 4000 bytes and needs 4512 free. Without that room saved_screen is not
  // set, which makes restore_screen do nothing.
  if (s32(realmode_heap_end) - s32(realmode_heap_next) < s32(bytes + 512)) return;
  u16 at = u16((realmode_heap_next + 1) & ~1u);
  realmode_heap_next = u16(at + bytes);
  video.saved_screen = at;
  read_fs_segment_bytes(rm_near(at), video.text_video_segment, 0, bytes);
}

void restore_screen() {
  if (!video.screen_restore_wanted || video.vbe_graphics_active || !video.saved_screen) return;
  // These are the new mode's dimensions, so capture_text_mode_info must have run since the mode
  // was set.
  u16 cols = blk::get8(blk::text_cols), rows = blk::get8(blk::text_rows);
  const u16* saved = static_cast<const u16*>(rm_near(video.saved_screen));
  u16 out = 0;
  for (u16 y = 0; y < rows; y++) {
    for (u16 x = 0; x < cols; x++, out = u16(out + 2)) {
      // An 80x25 copy shown in 80x50 fills rows 0 to 24 and blanks 25 to 49; in a wider mode the
      // columns from 80 on are blank.
      bool kept = y < video.saved_text_rows && x < video.saved_text_cols;
      write_fs_segment_bytes(video.text_video_segment, out,
                             kept ? &saved[y * video.saved_text_cols + x] : &blank_cell, 2);
    }
  }
  // A cursor outside the new screen moves to its last column or row: row 40 becomes 24 on 25 rows.
  u16 col = video.saved_cursor_col >= cols ? cols - 1 : video.saved_cursor_col;
  u16 row = video.saved_cursor_row >= rows ? rows - 1 : video.saved_cursor_row;
  bios_frame(0x0200).edx = u32(row << 8) | col;
  call_bios(0x10);
  capture_cursor_state();
}

// Rewrites the vertical display end for the text rows just set (mode numbers with bit 15).
void reprogram_display_end() {
  // The BIOS data byte at 0x484 holds the row count minus one; 0x485 holds the character height.
  u32 rows = video.forced_text_rows ? video.forced_text_rows : rm_far_read8(0, 0x484) + 1u;
  u32 end = rows * rm_far_read8(0, 0x485) - 1;
  u16 crtc = crtc_port_base();
  // Bit 7 of CRTC register 0x11 write-protects registers 0 to 7, so it must be cleared before
  // register 7 is written below.
  vga_indexed_write(vga_indexed_read(crtc, 0x11) & 0x7F, crtc, 0x11);
  vga_indexed_write(u8(end), crtc, 0x12);
  // Bits 8 and 9 of the end line live in bits 1 and 6 of register 7. For 50 rows of 8 lines the
  // end is 399 (0x18F): 0x8F goes to register 0x12, and bit 1 is set here.
  vga_indexed_write(u8((vga_indexed_read(crtc, 0x07) & 0xBD) | ((end >> 7) & 0x02) |
                       ((end >> 3) & 0x40)),
                    crtc, 0x07);
}

void show_menu() {
  int count = 0;
  for (auto& a : video_adapter_table) count += a.mode_count;
  int per_line = count > 19 ? 3 : 1;
  for (int i = 0; i < per_line; i++) realmode_console_write("Mode: Resolution:  Type: ");
  realmode_console_write_char('\n');
  char key = '0';
  int column = 0;
  for (auto& a : video_adapter_table) {
    for (int i = 0; i < a.mode_count; i++) {
      const video_mode_entry& e = a.modes[i];
      if (!listed(e)) continue;
      char resolution[16];
      if (e.depth) realmode_sprintf(resolution, "%dx%d", e.rows, e.depth);
      else realmode_sprintf(resolution, "%d", e.rows);
      // An entry without an id shows its geometry number, 0x3250 for 80x50, which apply_video_mode
      // accepts too.
      realmode::printf("%c %03X %4dx%-7s %-6s", key, e.id ? e.id : (e.rows << 8) + e.cols,
                       e.cols, resolution, a.name);
      if (++column == per_line) {
        realmode_console_write_char('\n');
        column = 0;
      }
      // Keys run 0 to 9, then a to z, matching positions 0 to 35 as read_mode_input folds them.
      // Later entries show a blank and are chosen by number.
      key = key == '9' ? 'a' : (key == 'z' || key == ' ') ? ' ' : char(key + 1);
    }
  }
  if (column) realmode_console_write_char('\n');
  realmode_console_write("Enter a video mode or \"scan\" to scan for additional modes: ");
}

// Up to four digits or letters, folded as base-16 digits (g and up count past 15).
u32 read_mode_input() {
  char held[4];
  u32 n = 0;
  for (;;) {
    int ch = read_key();
    if (ch == 8) {
      if (n) {
        realmode_console_write("\b \b");
        n--;
      }
    } else if (ch == 13) {
      realmode_console_write_char('\n');
      break;
    } else if ((ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z')) {
      if (n < 4) {
        held[n++] = char(ch);
        realmode_console_write_char(ch);
      }
    }
  }
  if (!n) return video_mode_keep;
  u32 value = 0;
  for (u32 i = 0; i < n; i++) {
    int ch = held[i];
    // 'a' (0x61) gives 10 and 'g' gives 16, so one letter can name a menu position above 15.
    value = value * 16 + u32(ch <= '9' ? ch - '0' : (ch | 0x20) - 0x57);
  }
  return value;
}

u16 ask_for_mode() {
  realmode_console_write(
      "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  // Keys typed before the prompt appeared must not answer it.
  discard_pending_keys();
  for (;;) {
    int key = read_key_timed();
    if (key == 0 || key == ' ') return video_mode_keep;
    if (key == 13) break;
    realmode_console_write_char(7);
  }
  for (;;) {
    show_menu();
    u32 value = read_mode_input();
    // The letters fold to 28, 12, 10 and 23, which add up to 0x1CCB7. That exceeds 16 bits, so no
    // four-digit hexadecimal number collides with it, and the test must precede the narrowing.
    if (value != 0x1CCB7) return u16(value);  // "scan"
    probe_video_adapters(1);
  }
}

}  // namespace

int key_available() { return int16(0x0100); }
int read_key() { return int16(0x0000); }

void discard_pending_keys() {
  while (key_available()) read_key();
}

u8 rtc_seconds_bcd() {
  bios_frame(0x0200);
  call_bios(0x1A);
  return reg_hi8(bios_regs.edx);
}

// Counts changes of the seconds value rather than decoding it, so the BCD form does not matter.
// The first reading is only the baseline; the thirtieth change returns 0.
int read_key_timed() {
  u8 seen = rtc_seconds_bcd();
  int budget = 30;
  u32 still = 0;
  for (;;) {
    if (key_available()) return read_key();
    u8 now = rtc_seconds_bcd();
    if (now != seen) {
      if (--budget == 0) return 0;
      seen = now;
      still = 0;
    } else if (++still == frozen_clock_passes) {
      return 0;
    }
  }
}

void capture_cursor_state() {
  int10(0x0300);
  blk::put8(blk::cursor_col, reg_lo8(bios_regs.edx));
  blk::put8(blk::cursor_row, reg_hi8(bios_regs.edx));
  u8 cl = reg_lo8(bios_regs.ecx), ch = reg_hi8(bios_regs.ecx);
  // Bit 5 of CH hides the cursor, as does an end line above the start line. A shape of 0x0607 is
  // visible.
  if ((ch & 0x20) || (cl & 0x1F) < (ch & 0x1F))
    blk::put8(blk::display_flags, blk::get8(blk::display_flags) | 1);
}

void capture_text_mode_info() {
  capture_cursor_state();
  u8 mode = reg_lo8(int10(0x0F00)) & 0x7F;
  blk::put8(blk::bios_video_mode, mode);
  blk::put16(blk::display_page, reg_hi8(bios_regs.ebx));
  video.text_video_segment = mode == 7 ? 0xB000 : 0xB800;
  blk::put16(blk::char_height, bios_data16(0x485));
  blk::put8(blk::text_cols, u8(video.forced_text_cols ? video.forced_text_cols : bios_data16(0x44A)));
  // Kind 0 takes 25 rows without reading 0x484. The first capture in video_mode_setup precedes the
  // probe that sets the kind, so it does the same.
  u8 rows = u8(video.adapter_kind == 0 ? 25 : rm_far_read8(0, 0x484) + 1);
  blk::put8(blk::text_rows, video.forced_text_rows ? u8(video.forced_text_rows) : rows);
}

int apply_video_mode(u16 mode) {
  if (mode == video_mode_keep) return 0;
  // The special numbers have bit 15 set, so they must be translated before the mask below strips
  // it.
  if (mode == video_mode_normal) mode = video_mode_vga_80x25;
  if (mode == video_mode_extended) mode = video_mode_vga_extended;
  u16 key = mode & 0x7FFF;
  video_adapter_entry* chosen = nullptr;
  video_mode_entry* entry = nullptr;
  u16 position = 0;
  for (auto& a : video_adapter_table) {
    for (int i = 0; i < a.mode_count && !entry; i++) {
      video_mode_entry* e = &a.modes[i];
      // The short circuit advances position only for listed entries, so unlisted ones use up no
      // number.
      bool by_position = listed(*e) && key == position++;
      if (by_position || key == e->id || key == (e->rows << 8) + e->cols) chosen = &a, entry = e;
    }
  }
  video_mode_entry direct = {key, 0, 0, 0};
  for (auto& a : video_adapter_table) {
    if (entry) break;
    // The 16-bit wrap checks both ends at once: 0x1FF - 0x200 becomes 0xFFFF, which is not below
    // 0x200. A count of 0 matches nothing.
    if (u16(key - a.direct_first) < a.direct_count) chosen = &a, entry = &direct;
  }
  if (!entry) return -1;
  if (int result = chosen->set_mode(entry)) return result;
  if (mode & video_mode_reprogram_end) reprogram_display_end();
  return 0;
}

void video_mode_setup() {
  u16 mode = blk::get16(blk::video_mode_request);
  realmode_heap_next = rm_image_end();
  if (!video.vbe_graphics_active) capture_text_mode_info();
  // Kept apart from the blk fields because the later capture overwrites those with the new mode's
  // values.
  video.saved_text_cols = blk::get8(blk::text_cols);
  video.saved_text_rows = blk::get8(blk::text_rows);
  video.saved_cursor_col = blk::get8(blk::cursor_col);
  video.saved_cursor_row = blk::get8(blk::cursor_row);
  save_screen();
  probe_video_adapters(0);
  bool ask = mode == video_mode_ask;
  for (;;) {
    if (ask) mode = ask_for_mode();
    if (!apply_video_mode(mode)) break;
    realmode::printf("Undefined video mode number: %x\n", mode);
    ask = true;
  }
  blk::put16(blk::video_mode_request, mode);
  read_edid_block();
  if (!video.vbe_graphics_active) capture_text_mode_info();
  restore_screen();
}
