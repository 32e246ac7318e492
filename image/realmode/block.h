/*
 * Gives real-mode code typed access to a 4096-byte parameter block through named byte offsets. The
 * offsets feed small get and put helpers that work directly on the one global array, so a value
 * stored by one caller is seen by the next reader. Compile-time checks tie many of the offsets to
 * the matching members of boot_param_block, which keeps the two views of the block in step.
 */
#pragma once
// The boot parameter block the setup fills, reached by its fixed byte offsets (the block
// is a wire format; the offsets are the format's).
#include "image/format/param_block.h"
#include "image/format/types.h"

extern "C" {
extern u8 realmode_param_block[4096];
}

namespace blk {
constexpr u16 cursor_col = 0x000;
constexpr u16 cursor_row = 0x001;
constexpr u16 ext_mem_88h_kib = 0x002;
constexpr u16 display_page = 0x004;
constexpr u16 bios_video_mode = 0x006;
constexpr u16 text_cols = 0x007;
constexpr u16 display_flags = 0x008;
constexpr u16 ega_info_bx = 0x00A;
constexpr u16 text_rows = 0x00E;
constexpr u16 display_type = 0x00F;
constexpr u16 char_height = 0x010;
constexpr u16 x_resolution = 0x012;
constexpr u16 y_resolution = 0x014;
constexpr u16 bits_per_pixel = 0x016;
constexpr u16 phys_base_ptr_lo = 0x018;
constexpr u16 framebuffer_size = 0x01C;
constexpr u16 bytes_per_scanline = 0x024;
constexpr u16 red_mask_size = 0x026;
constexpr u16 vbe_pm_seg = 0x02E;
constexpr u16 vbe_pm_off = 0x030;
constexpr u16 number_of_image_pages = 0x032;
constexpr u16 vbe_mode_attributes = 0x034;
constexpr u16 bios_e980_result = 0x060;
constexpr u16 edid_block = 0x140;
constexpr u16 mem_above_1m_kib = 0x1E0;
constexpr u16 e820_range_count = 0x1E8;
constexpr u16 edd_record_count = 0x1E9;
constexpr u16 mbr_signature_count = 0x1EA;
constexpr u16 keyboard_shift_state = 0x1EB;
// The offsets from video_mode_request (0x1FA) to cmdline_addr_lo (0x228) fall between these two
// bounds.
constexpr u16 header_start = 0x1F1;
constexpr u16 header_end = 0x26C;
constexpr u16 video_mode_request = 0x1FA;
constexpr u16 pre_switch_hook = 0x208;
constexpr u16 load_mode_flags = 0x211;
constexpr u16 old_cmdline_move_size = 0x212;
constexpr u16 pm_entry_address = 0x214;
constexpr u16 realmode_heap_limit = 0x224;
constexpr u16 cmdline_addr_lo = 0x228;
// Sixteen 4-byte slots fill 0x290 up to 0x2D0, exactly where the e820 ranges begin, so a larger
// mbr_slots would overlap them.
constexpr u16 mbr_signatures = 0x290;
constexpr u16 e820_ranges = 0x2D0;
constexpr u16 edd_records = 0xD00;

constexpr u8 load_flag_heap_valid = 0x80;
// 128 ranges of 20 bytes take 0xA00 bytes and end at 0xCD0, below the EDD records at 0xD00. The
// count has a single byte, since the next field starts at 0x1E9.
constexpr u32 e820_max_ranges = 128;
constexpr u32 e820_range_size = 20;
// Six records of 82 bytes take 492 bytes and end at 0xEEC, inside the 4096-byte block.
constexpr u32 edd_max_records = 6;
constexpr u32 edd_record_size = 82;
constexpr u32 mbr_slots = 16;

// Stops the build when an offset and its struct member disagree. An offset is covered only if it
// has its own line below, so a new one needs a line too.
#define RM_SAME_OFFSET(field, member) \
  static_assert(field == __builtin_offsetof(boot_param_block, member))
RM_SAME_OFFSET(ext_mem_88h_kib, display.ext_mem_88h_kib);
RM_SAME_OFFSET(text_rows, display.text_rows);
RM_SAME_OFFSET(char_height, display.char_height);
RM_SAME_OFFSET(x_resolution, display.x_resolution);
RM_SAME_OFFSET(y_resolution, display.y_resolution);
RM_SAME_OFFSET(bits_per_pixel, display.bits_per_pixel);
RM_SAME_OFFSET(phys_base_ptr_lo, display.phys_base_ptr_lo);
RM_SAME_OFFSET(framebuffer_size, display.framebuffer_size);
RM_SAME_OFFSET(bytes_per_scanline, display.bytes_per_scanline);
RM_SAME_OFFSET(red_mask_size, display.red_mask_size);
RM_SAME_OFFSET(vbe_pm_seg, display.vbe_pm_seg);
RM_SAME_OFFSET(vbe_pm_off, display.vbe_pm_off);
RM_SAME_OFFSET(number_of_image_pages, display.number_of_image_pages);
RM_SAME_OFFSET(vbe_mode_attributes, display.vbe_mode_attributes);
RM_SAME_OFFSET(edid_block, edid_block);
RM_SAME_OFFSET(bios_e980_result, bios_e980_result);
RM_SAME_OFFSET(mem_above_1m_kib, mem_above_1m_kib);
RM_SAME_OFFSET(e820_range_count, e820_range_count);
RM_SAME_OFFSET(keyboard_shift_state, keyboard_shift_state);
RM_SAME_OFFSET(video_mode_request, header.video_mode_request);
RM_SAME_OFFSET(pre_switch_hook, header.pre_switch_hook);
RM_SAME_OFFSET(load_mode_flags, header.load_mode_flags);
RM_SAME_OFFSET(old_cmdline_move_size, header.old_cmdline_move_size);
RM_SAME_OFFSET(pm_entry_address, header.pm_entry_address);
RM_SAME_OFFSET(realmode_heap_limit, header.realmode_heap_limit);
RM_SAME_OFFSET(cmdline_addr_lo, header.cmdline_addr_lo);
RM_SAME_OFFSET(mbr_signatures, mbr_signatures);
RM_SAME_OFFSET(e820_ranges, e820_ranges);
RM_SAME_OFFSET(edd_records, edd_records);
#undef RM_SAME_OFFSET

// The accessors do no bounds check: the last valid offset is 0xFFF for one byte, 0xFFE for two and
// 0xFFC for four.
inline u8 get8(u16 off) { return realmode_param_block[off]; }
inline u16 get16(u16 off) {
  // Copying bytes works at any alignment, which a pointer cast would not guarantee: the second EDD
  // record, for instance, starts at 0xD52, not a multiple of 4.
  u16 v;
  __builtin_memcpy(&v, realmode_param_block + off, 2);
  return v;
}
inline u32 get32(u16 off) {
  u32 v;
  __builtin_memcpy(&v, realmode_param_block + off, 4);
  return v;
}
inline void put8(u16 off, u8 v) { realmode_param_block[off] = v; }
inline void put16(u16 off, u16 v) { __builtin_memcpy(realmode_param_block + off, &v, 2); }
inline void put32(u16 off, u32 v) { __builtin_memcpy(realmode_param_block + off, &v, 4); }
// Points into the live block, so writes through it show up in the getters at once.
inline u8* at(u16 off) { return realmode_param_block + off; }

// A linear address; the realmode_cmdline lookups treat 0 as no command line and return -1.
inline u32 cmdline() { return get32(cmdline_addr_lo); }
inline bool heap_valid() { return get8(load_mode_flags) & load_flag_heap_valid; }
}  // namespace blk
