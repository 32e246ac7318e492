#pragma once
// The graphics request of "video=efifb:...", recorded while the options are parsed and
// applied by the graphics set-up (gop.h).
#include "image/format/types.h"

namespace efifb {
enum : u32 { none = 0, mode_number = 1, resolution = 2, largest = 3, list = 4 };
inline constexpr s32 any_format = -1;
}  // namespace efifb

struct efifb_request_record {
  u32 request_kind;
  u32 mode_or_width;     // mode number (mode_number) or width in pixels (resolution)
  u32 req_height;        // resolution only
  s32 req_pixel_format;  // resolution only: any_format, 0 rgb, 1 bgr
  u8 req_depth;          // resolution only: bits per pixel, 0 any
};

extern "C" {
extern efifb_request_record efifb_request;
}

// True when text begins with prefix.
bool has_prefix(const char* text, const char* prefix);

// Applies a comma-separated list of items; later items override earlier ones, unknown or
// malformed items are skipped.
void parse_efifb_value(const char* text);
