/*
 * Writes text to a serial port and to a VGA text screen, skipping whichever is switched off.
 * console_write sends the serial bytes first, then hands the same text to screen_write, which
 * stores cells, scrolls and moves the hardware cursor. The text position lives in the parameter
 * block's display_info, so it carries over between calls. Port access goes through
 * port_hook_table, so the table must be filled before an output is switched on.
 */
#include "image/decompressor/console.h"

#include "image/arch/cpu.h"
#include "image/arch/io.h"
#include "image/arch/physmem.h"
#include "image/format/param_block.h"
#include "image/runtime/string.h"

extern "C" {

port_ops port_hook_table;
u32 early_serial_port;
u32 screen_cols;
u32 screen_rows;
u64 screen_memory;
u32 screen_crtc_port;

u8 cpu_port_read_byte(u16 port) { return arch_inb(port); }
void cpu_port_write_byte(u8 value, u16 port) { arch_outb(value, port); }
void cpu_port_write_word(u16 value, u16 port) { arch_outw(value, port); }

}  // extern "C"

namespace {

constexpr u16 uart_lsr = 5;
constexpr u8 lsr_thr_empty = 0x20;
constexpr u32 uart_poll_limit = 0xFFFF;

u8* screen_cell(u32 x, u32 y) {
  return arch_phys_ptr(screen_memory + 2ull * (u64(y) * screen_cols + x), 2);
}

void screen_write(const char* text) {
  display_info* display = &param_block_ptr->display;
  u32 x = display->cursor_col;
  u32 y = display->cursor_row;
  // The cursor comes from the loader: one outside the screen would address cells past the
  // text buffer, so it is brought back onto the screen first.
  if (y >= screen_rows) y = screen_rows - 1;
  if (x >= screen_cols) x = 0;
  for (; *text; ++text) {
    char c = *text;
    if (c != '\n') {
      *screen_cell(x, y) = u8(c);
      // A full line wraps at once, not at the next character: at 80 columns, storing in column 79
      // makes x 80, so x returns to 0 and the line advances.
      if (++x < screen_cols) continue;
    }
    x = 0;
    if (y + 1 < screen_rows)
      ++y;
    else
      screen_scroll_up();
  }
  display->cursor_col = u8(x);
  display->cursor_row = u8(y);
  u32 pos = y * screen_cols + x;
  u16 crtc = u16(screen_crtc_port);
  port_hook_table.write_byte(14, crtc);
  port_hook_table.write_byte(u8(pos >> 8), u16(crtc + 1));
  port_hook_table.write_byte(15, crtc);
  port_hook_table.write_byte(u8(pos), u16(crtc + 1));
}

}  // namespace

extern "C" {

void uart_send_byte(int character) {
  u16 base = u16(early_serial_port);
  // The wait is bounded: a transmitter that stays busy delays the byte but cannot hang the caller.
  for (u32 i = 0; i < uart_poll_limit; ++i) {
    if (port_hook_table.read_byte(u16(base + uart_lsr)) & lsr_thr_empty) break;
    arch_pause();
  }
  port_hook_table.write_byte(u8(character), base);
}

void console_write(const char* text) {
  if (early_serial_port) {
    for (const char* p = text; *p; ++p) {
      if (*p == '\n') uart_send_byte('\r');
      uart_send_byte(*p);
    }
  }
  if (screen_rows && screen_cols && param_block_ptr) screen_write(text);
}

void screen_scroll_up() {
  u64 line_bytes = 2ull * screen_cols;
  u64 moved = line_bytes * (screen_rows - 1);
  u8* base = arch_phys_ptr(screen_memory, moved + line_bytes);
  // With three or more rows the source and destination overlap, so memmove is needed. Only
  // character bytes are blanked afterwards; the last line keeps its attributes.
  memmove(base, base + line_bytes, moved);
  for (u32 x = 0; x < screen_cols; ++x) base[moved + 2ull * x] = ' ';
}

void console_write_hex64(u64 value) {
  static const char digits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) {
    char one[2] = {digits[(value >> shift) & 0xF], 0};
    console_write(one);
  }
}

void print_warning(const char* message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n");
}

void fatal_error(const char* message) {
  print_warning(message);
  console_write(" -- System halted");
  for (;;) arch_halt();
}

}  // extern "C"
