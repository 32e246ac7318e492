/*
 * Checks the pure arithmetic that turns a mode record into display_info, with no firmware behind
 * it. Tables of hand-built records go through describe_framebuffer, and the results are compared
 * with literal values, the four colour fields folded into one string. A second test starts from a
 * filled structure to show which fields are left alone, and a third checks pixel depth and
 * usability side by side, because the two are decided independently.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/efi-stub/gop.h"

namespace {

struct described {
  u16 bpp, line_bytes;
  u32 size;
  std::string layout;  // size:position for red, green, blue, reserved
  u32 caps, base_hi, base_lo;
};

// One string comparison covers eight fields, and a failure prints the whole layout. The buffer is
// ample: eight values of at most three digits, seven separators and the terminator take 32 bytes.
std::string layout_of(const display_info& d) {
  char t[64];
  std::snprintf(t, sizeof t, "%u:%u,%u:%u,%u:%u,%u:%u", d.red_mask_size, d.red_field_position,
                d.green_mask_size, d.green_field_position, d.blue_mask_size,
                d.blue_field_position, d.rsvd_mask_size, d.rsvd_field_position);
  return t;
}

TEST(GopLayout, EveryPixelFormat) {
  struct row {
    const char* what;
    gop_mode_info info;
    u64 base;
    described want;
  };
  // The expected numbers can be followed by hand. The odd line has 5 pixels of 24 bits, so 24 * 5
  // / 8 = 15 bytes, and two lines make 30. The wide line has 0x4100 * 4 = 0x10400 bytes, of which
  // the 16-bit field keeps 0x0400.
  const row rows[] = {
      {"rgb", {0, 1024, 768, gop_format::rgb, 0, 0, 0, 0, 1024}, 0x80000000,
       {32, 4096, 768 * 4096, "8:0,8:8,8:16,8:24", 1, 0, 0x80000000}},
      {"bgr", {0, 800, 600, gop_format::bgr, 0, 0, 0, 0, 832}, 0xC0000000,
       {32, 3328, 600 * 3328, "8:16,8:8,8:0,8:24", 1, 0, 0xC0000000}},
      // Masks are read only for the bit-mask format.
      {"bgr with stray masks", {0, 800, 600, gop_format::bgr, 0xF800, 0x7E0, 0x1F, 0, 800}, 0,
       {32, 3200, 600 * 3200, "8:16,8:8,8:0,8:24", 1, 0, 0}},
      {"565", {0, 640, 480, gop_format::bitmask, 0xF800, 0x07E0, 0x001F, 0, 656}, 0xFD000000,
       {16, 1312, 480 * 1312, "5:11,6:5,5:0,0:0", 1, 0, 0xFD000000}},
      {"bit mask x8r8g8b8", {0, 640, 480, gop_format::bitmask, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 640},
       0x1000, {32, 2560, 480 * 2560, "8:16,8:8,8:0,8:24", 1, 0, 0x1000}},
      {"bit mask 10-bit", {0, 640, 480, gop_format::bitmask, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000, 640},
       0, {32, 2560, 480 * 2560, "10:20,10:10,10:0,2:30", 1, 0, 0}},
      {"bit mask of 24 bits, odd line", {0, 3, 2, gop_format::bitmask, 0xFF0000, 0xFF00, 0xFF, 0, 5},
       0, {24, 15, 30, "8:16,8:8,8:0,0:0", 1, 0, 0}},
      {"bit mask all zero", {0, 640, 480, gop_format::bitmask, 0, 0, 0, 0, 640}, 0,
       {0, 0, 0, "0:0,0:0,0:0,0:0", 1, 0, 0}},
      // Above 4 GiB: the high half and its capability bit.
      {"above 4 GiB", {0, 1280, 800, gop_format::bgr, 0, 0, 0, 0, 1280}, 0x8000000000ull + 0x1000,
       {32, 5120, 800 * 5120, "8:16,8:8,8:0,8:24", 3, 0x80, 0x1000}},
      // The 16-bit fields keep their low halves; the size is made of those.
      {"wide line", {0, 0x10020, 20000, gop_format::bgr, 0, 0, 0, 0, 0x4100}, 0,
       {32, 0x0400, (20000 & 0xFFFF) * 0x400u, "8:16,8:8,8:0,8:24", 1, 0, 0}},
  };
  for (const auto& r : rows) {
    display_info d;
    // The capabilities are only ORed into, so they must start at zero for the exact values 1 and 3
    // to hold.
    std::memset(&d, 0, sizeof d);
    describe_framebuffer(&d, r.info, r.base);
    EXPECT_EQ(d.display_type, display::type_efi_framebuffer) << r.what;
    EXPECT_EQ(d.x_resolution, static_cast<u16>(r.info.horizontal_resolution)) << r.what;
    EXPECT_EQ(d.y_resolution, static_cast<u16>(r.info.vertical_resolution)) << r.what;
    EXPECT_EQ(d.bits_per_pixel, r.want.bpp) << r.what;
    EXPECT_EQ(d.bytes_per_scanline, r.want.line_bytes) << r.what;
    EXPECT_EQ(d.framebuffer_size, r.want.size) << r.what;
    EXPECT_EQ(layout_of(d), r.want.layout) << r.what;
    EXPECT_EQ(d.framebuffer_caps, r.want.caps) << r.what;
    EXPECT_EQ(d.phys_base_ptr_hi, r.want.base_hi) << r.what;
    EXPECT_EQ(d.phys_base_ptr_lo, r.want.base_lo) << r.what;
    EXPECT_EQ(d.number_of_image_pages, 1) << r.what;
  }
}

// Only bits are added to the capabilities; fields the description does not name stay.
TEST(GopLayout, LeavesOtherFields) {
  display_info d;
  // A non-zero pattern makes an accidental clearing visible, which a zeroed structure would hide.
  std::memset(&d, 0xA5, sizeof d);
  // A bit that the description does not set itself: finding it again in 0x101 proves the old value
  // was kept.
  d.framebuffer_caps = 0x100;
  describe_framebuffer(&d, {0, 8, 8, gop_format::rgb, 0, 0, 0, 0, 8}, 0);
  EXPECT_EQ(d.framebuffer_caps, 0x101u);
  EXPECT_EQ(d.char_height, 0xA5A5);
  EXPECT_EQ(d.vbe_pm_seg, 0xA5A5);
  EXPECT_EQ(d.vbe_mode_attributes, 0xA5A5);
}

TEST(GopLayout, DepthAndUsableFormats) {
  struct row {
    u32 format;
    gop_mode_info masks;
    u8 depth;
    bool usable;
  };
  // With holes, 0xF0000 and 0x0F combine to a highest bit of 19 and a lowest of 0, so the depth is
  // 19 + 1 - 0 = 20. The lone top bit gives 31 + 1 - 31 = 1. The first row carries a mask that the
  // rgb format must ignore.
  const row rows[] = {
      {gop_format::rgb, {0, 0, 0, 0, 0xF800, 0, 0, 0, 0}, 32, true},
      {gop_format::bgr, {}, 32, true},
      {gop_format::bitmask, {0, 0, 0, 0, 0xF800, 0x07E0, 0x001F, 0, 0}, 16, true},
      // The span from the lowest to the highest set bit, holes included.
      {gop_format::bitmask, {0, 0, 0, 0, 0xF0000, 0, 0x0F, 0, 0}, 20, true},
      {gop_format::bitmask, {0, 0, 0, 0, 0x80000000, 0, 0, 0, 0}, 1, true},
      {gop_format::bitmask, {}, 0, true},
      {gop_format::blt_only, {}, 32, false},
      {4, {}, 32, false},
      // A format with the top bit set is no format at all, not a small negative one.
      {0xFFFFFFFF, {}, 32, false},
      {0x80000000, {}, 32, false},
  };
  // The format number is streamed as the label; rows sharing a format are told apart by the depth
  // in the failure text.
  for (const auto& r : rows) {
    EXPECT_EQ(gop_pixel_depth(r.format, r.masks), r.depth) << r.format;
    EXPECT_EQ(gop_mode_usable(r.format), r.usable) << r.format;
  }
}

}  // namespace
