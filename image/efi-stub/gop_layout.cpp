// How a graphics mode is described to the kernel: depth and colour fields from the mode's
// pixel format and masks.
#include "image/efi-stub/gop.h"

namespace {

// Both bit helpers need a non-zero argument, since the builtins are undefined for 0; the callers
// test for an empty mask first.
int lowest_bit(u32 v) { return __builtin_ctz(v); }
int highest_bit(u32 v) { return 31 - __builtin_clz(v); }

// Size comes before position here, while mask_to_field takes position first; initialisers such as
// {8, 16} mean 8 bits starting at bit 16.
struct field {
  u8 size, position;
};

field field_of(u32 mask) {
  field f;
  mask_to_field(mask, &f.position, &f.size);
  return f;
}

}  // namespace

u8 gop_pixel_depth(u32 pixel_format, const gop_mode_info& masks) {
  // Unusable formats get 32 as well, so a depth says nothing about usability; callers ask
  // gop_mode_usable separately.
  if (pixel_format != gop_format::bitmask) return 32;
  const u32 m = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
  if (!m) return 0;
  return static_cast<u8>(highest_bit(m) + 1 - lowest_bit(m));
}

void mask_to_field(u32 mask, u8* position, u8* size) {
  if (!mask) {
    *position = *size = 0;
    return;
  }
  *position = static_cast<u8>(lowest_bit(mask));
  *size = static_cast<u8>(highest_bit(mask) + 1 - *position);
}

void describe_framebuffer(display_info* d, const gop_mode_info& info, u64 framebuffer_base) {
  d->display_type = display::type_efi_framebuffer;
  d->x_resolution = static_cast<u16>(info.horizontal_resolution);
  d->y_resolution = static_cast<u16>(info.vertical_resolution);
  d->phys_base_ptr_lo = static_cast<u32>(framebuffer_base);
  d->phys_base_ptr_hi = static_cast<u32>(framebuffer_base >> 32);
  if (d->phys_base_ptr_hi) d->framebuffer_caps |= display::caps_base_above_4g;
  d->number_of_image_pages = 1;

  // The defaults are the bgr layout; rgb swaps only red and blue, and the bit-mask format replaces
  // all four.
  field red{8, 16}, green{8, 8}, blue{8, 0}, reserved{8, 24};
  if (info.pixel_format == gop_format::rgb) {
    red = {8, 0};
    blue = {8, 16};
  } else if (info.pixel_format == gop_format::bitmask) {
    red = field_of(info.red_mask);
    green = field_of(info.green_mask);
    blue = field_of(info.blue_mask);
    reserved = field_of(info.reserved_mask);
  }
  d->red_mask_size = red.size;
  d->red_field_position = red.position;
  d->green_mask_size = green.size;
  d->green_field_position = green.position;
  d->blue_mask_size = blue.size;
  d->blue_field_position = blue.position;
  d->rsvd_mask_size = reserved.size;
  d->rsvd_field_position = reserved.position;

  if (info.pixel_format == gop_format::bitmask) {
    d->bits_per_pixel = static_cast<u16>(red.size + green.size + blue.size + reserved.size);
    // Multiplying before dividing keeps pixels that are not whole bytes per line exact: 16 * 656 /
    // 8 = 1312.
    d->bytes_per_scanline = static_cast<u16>(u32{d->bits_per_pixel} * info.pixels_per_scan_line / 8);
  } else {
    d->bits_per_pixel = 32;
    d->bytes_per_scanline = static_cast<u16>(info.pixels_per_scan_line * 4);
  }
  // Both factors are the 16-bit fields just stored, so the product fits in 32 bits and agrees with
  // what the kernel reads.
  d->framebuffer_size = u32{d->y_resolution} * d->bytes_per_scanline;
  d->framebuffer_caps |= display::caps_always;
}
