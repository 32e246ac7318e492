#pragma once
// Console output of the decompressor: the early serial port and the VGA text screen, both
// reached through the replaceable port operations, and the warning and fatal-error outputs.
#include "image/format/types.h"

struct port_ops {
  u8 (*read_byte)(u16 port);
  void (*write_byte)(u8 value, u16 port);
  void (*write_word)(u16 value, u16 port);
};

extern "C" {

// Every port access of the decompressor goes through this table; all slots stay null until
// decompressor_main installs the defaults, and a trust-domain guest replaces them.
extern port_ops port_hook_table;

// Output state. The serial console is off while early_serial_port is 0, the screen while
// either dimension is 0.
extern u32 early_serial_port;
extern u32 screen_cols;
extern u32 screen_rows;
extern u64 screen_memory;
extern u32 screen_crtc_port;

// The default port operations: one IN or OUT each.
u8 cpu_port_read_byte(u16 port);
void cpu_port_write_byte(u8 value, u16 port);
void cpu_port_write_word(u16 value, u16 port);

void uart_send_byte(int character);
void console_write(const char* text);
void console_write_hex64(u64 value);
void screen_scroll_up();
void print_warning(const char* message);
[[noreturn]] void fatal_error(const char* message);

}  // extern "C"

// The text buffer windows at 0xB8000 (colour) and 0xB0000 (monochrome) are 32 KiB each;
// a geometry larger than that would write past the buffer.
inline constexpr u32 text_buffer_bytes = 0x8000;
