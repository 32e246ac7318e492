#pragma once
// Graphics output set-up: one device that offers the graphics output protocol, the mode the
// "video=efifb:" request asks for, and the framebuffer described in display_info.
#include "image/efi-stub/efi.h"
#include "image/format/param_block.h"

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: only u32 members, so one layout for both widths.
using gop_mode_info = efi_layout::gop_mode_info;
static_assert(__builtin_offsetof(gop_mode_info, pixel_format) == 0x0C);
static_assert(__builtin_offsetof(gop_mode_info, red_mask) == 0x10);
static_assert(__builtin_offsetof(gop_mode_info, pixels_per_scan_line) == 0x20);
static_assert(sizeof(gop_mode_info) == 36);

namespace gop_format {
inline constexpr u32 rgb = 0;  // PixelRedGreenBlueReserved8BitPerColor
inline constexpr u32 bgr = 1;  // PixelBlueGreenRedReserved8BitPerColor
inline constexpr u32 bitmask = 2;
inline constexpr u32 blt_only = 3;
}  // namespace gop_format

// EFI_INPUT_KEY.
struct efi_input_key {
  u16 scan_code;
  u16 unicode_char;
};

// The formats a framebuffer can be described in; PixelBltOnly and anything above are not.
constexpr bool gop_mode_usable(u32 pixel_format) { return pixel_format <= gop_format::bitmask; }

u8 gop_pixel_depth(u32 pixel_format, const gop_mode_info& masks);
void mask_to_field(u32 mask, u8* position, u8* size);
// Writes the framebuffer fields of display_info for a mode; framebuffer_caps only gains bits.
void describe_framebuffer(display_info* d, const gop_mode_info& info, u64 framebuffer_base);

// Waits for a key on the firmware's console input, at most `microseconds`.
efi_status wait_key_or_timeout(u64 microseconds, efi_input_key* key);

extern "C" efi_status gop_display_setup(display_info* info, const efi_guid* protocol,
                                        u64 handles_size);
