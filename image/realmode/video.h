#pragma once
// The setup's display code: the mode numbers, the menu and the screen copy (video.cpp),
// the adapters with their mode lists and set-mode routines (video_adapters.cpp).
#include "image/format/types.h"
#include "image/realmode/realmode.h"

struct video_mode_entry {
  u16 id;     // the mode number as video_mode_request and the menu use it
  u16 cols;   // text columns or pixel width
  u16 rows;   // text rows or pixel height
  u16 depth;  // bits per pixel, 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_adapter_entry {
  const char* name;
  int (*set_mode)(video_mode_entry* mode);
  int (*probe)();
  video_mode_entry* modes;
  int mode_count;
  int unsafe;  // probed only when the user asks for it
  u16 direct_first, direct_count;
};

constexpr int video_adapter_count = 3;  // vga, vesa, bios, in menu order

// Mode numbers with a meaning of their own.
constexpr u16 video_mode_normal = 0xFFFF;
constexpr u16 video_mode_extended = 0xFFFE;
constexpr u16 video_mode_ask = 0xFFFD;
constexpr u16 video_mode_keep = 0x0F04;
constexpr u16 video_mode_vga_80x25 = 0x0F00;
constexpr u16 video_mode_vga_extended = 0x0F01;
constexpr u16 video_mode_reprogram_end = 0x8000;

// What the set-mode routines leave for the mode selection, and the saved text screen.
struct video_state {
  u8 adapter_kind;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
  u8 screen_restore_wanted;
  u8 vbe_graphics_active;
  u8 probed[2];  // the safe and the unsafe probe, once each
  u16 forced_text_cols, forced_text_rows;  // 0: ask the BIOS
  u16 text_video_segment;
  u16 saved_screen;  // offset of the copy, 0 = none
  u16 saved_text_cols, saved_text_rows, saved_cursor_col, saved_cursor_row;
};

// The VBE records, larger than the fields used: a VBE 2.0 BIOS writes the whole 512-byte
// controller block, and a mode list may sit in its second half.
constexpr u32 vbe_info_size = 512;
constexpr u32 vbe_mode_info_size = 256;

extern "C" {
extern video_adapter_entry video_adapter_table[video_adapter_count];
extern video_state video;
extern u8 vbe_info_block[vbe_info_size];
extern u8 vbe_mode_info_block[vbe_mode_info_size];
}

// video.cpp
int apply_video_mode(u16 mode);
void capture_cursor_state();
void capture_text_mode_info();
int key_available();
int read_key();
void discard_pending_keys();
u8 rtc_seconds_bcd();
int read_key_timed();

// video_adapters.cpp
void probe_video_adapters(int unsafe);
int video_mode_listed(u16 id);
int select_bios_video_mode(u8 mode);
void read_edid_block();
u16 crtc_port_base();
u8 vga_indexed_read(u16 port, u8 index);
void vga_indexed_write(u8 value, u16 port, u8 index);
int detect_vga_adapter();
int enumerate_vbe_modes();
int enumerate_bios_text_modes();
int switch_vga_text_mode(video_mode_entry* mode);
int switch_vbe_mode(video_mode_entry* mode);
int switch_bios_listed_mode(video_mode_entry* mode);

// INT 10h through bios_frame and call_bios.
u16 int10(u16 ax, u16 bx = 0, u16 cx = 0);
u16 bios_data16(u16 off);
