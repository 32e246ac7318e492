// The display the real-mode setup chose: the mode number it wrote back, the text geometry
// and, for a framebuffer, its layout; and what became of the EDID block.
#include "image/format/param_block.h"
#include "testing/probe-kernel/report_line.h"
#include "testing/probe-kernel/serial.h"
#include "testing/probe-kernel/report_video.h"

namespace probe {
namespace {

report_line video_line;

void put(report_line& l) {
  serial_write(l.data(), l.size());
  serial_write("\n", 1);
}

report_line& key(const char* k) {
  video_line.clear();
  return video_line.text(k).text("=");
}

u64 at(const u8* b, usize off, usize n) {
  u64 v = 0;
  for (usize i = 0; i < n; ++i) v |= u64{b[off + i]} << (8 * i);
  return v;
}

}  // namespace

void report_video(const u8* b) {
  const auto& block = *reinterpret_cast<const boot_param_block*>(b);
  const display_info& d = block.display;
  put(key("video_mode_request").hex(block.header.video_mode_request));
  put(key("char_height").dec(d.char_height));
  if (d.display_type == display::type_vbe_framebuffer) {
    put(key("fb_geometry").dec(d.x_resolution).text("x").dec(d.y_resolution).text("x")
            .dec(d.bits_per_pixel));
    put(key("fb_base").hex(d.phys_base_ptr_lo));
    put(key("fb_size_64k").dec(d.framebuffer_size));
    put(key("fb_line_bytes").dec(d.bytes_per_scanline));
    put(key("fb_layout").dec(d.red_mask_size).text(":").dec(d.red_field_position).text(",")
            .dec(d.green_mask_size).text(":").dec(d.green_field_position).text(",")
            .dec(d.blue_mask_size).text(":").dec(d.blue_field_position).text(",")
            .dec(d.rsvd_mask_size).text(":").dec(d.rsvd_field_position));
  }
  // The setup leaves 0x13 in every byte when no EDID was read; a display's own block
  // starts with its fixed header and sums to 0.
  const u8* edid = block.edid_block;
  bool filler = true;
  u8 sum = 0;
  for (usize i = 0; i < 128; ++i) {
    filler &= edid[i] == 0x13;
    sum = static_cast<u8>(sum + edid[i]);
  }
  const bool header = at(edid, 0, 8) == 0x00FFFFFFFFFFFF00ull;
  put(key("edid").text(filler ? "filler" : header && sum == 0 ? "display" : "other"));
}

}  // namespace probe
