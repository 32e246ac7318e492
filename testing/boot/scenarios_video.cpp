#include "testing/boot/scenarios.h"

namespace ki::boot {

namespace {

// What the probe kernel sees of a text mode the setup set.
std::vector<expectation> text_mode(const char* request, const char* geometry, const char* char_height) {
  return {equals("video_mode_request", request), equals("display_type", "0x1"),
          equals("bios_video_mode", "0x3"), equals("text_geometry", geometry),
          equals("char_height", char_height)};
}

}  // namespace

// The setup's display step under SeaBIOS, through QEMU's own loader, which passes "vga=" on
// as the header's mode request.
std::vector<scenario> video_scenarios() {
  return {
      {
          .name = "video_std_normal",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=normal",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot(text_mode("0xffff", "80x25", "16") +
                                 std::vector<expectation>{equals("edid", "display")}),
      },
      {
          // The extended mode of a VGA: 80x50 in 8-line characters.
          .name = "video_std_ext",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=ext",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot(text_mode("0xfffe", "80x50", "8")),
      },
      {
          // 80x60: 480-line timing and the 8x8 font, by its mode number.
          .name = "video_std_80x60",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x0f07",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot(text_mode("0xf07", "80x60", "8")),
      },
      {
          // A listed VBE mode: VBE 0x118 as 0x318, with its linear framebuffer.
          .name = "video_std_vesa",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x318",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot({
              equals("video_mode_request", "0x318"),
              equals("display_type", "0x23"),
              equals("fb_geometry", "1024x768x24"),
              equals("fb_base", "0xfd000000"),
              equals("fb_size_64k", "256"),
              equals("fb_line_bytes", "3072"),
              equals("fb_layout", "8:16,8:8,8:0,0:0"),
              equals("edid", "display"),
          }),
      },
      {
          // A palette mode on an adapter whose DAC switches to 8 bits.
          .name = "video_std_vesa_8bpp",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x301",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot({
              equals("fb_geometry", "640x480x8"),
              equals("fb_line_bytes", "640"),
              equals("fb_layout", "8:0,8:0,8:0,8:0"),
          }),
      },
      {
          // The Cirrus adapter: a DAC that stays at 6 bits, a 4 MiB framebuffer elsewhere,
          // and no EDID from its VBE, so the block keeps its filler.
          .name = "video_cirrus_8bpp",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x301",
          .qemu_args = {"-m", "128M", "-vga", "cirrus"},
          .expected = sound_boot({
              equals("video_mode_request", "0x301"),
              equals("fb_geometry", "640x480x8"),
              equals("fb_base", "0xfc000000"),
              equals("fb_size_64k", "64"),
              equals("fb_layout", "6:0,6:0,6:0,6:0"),
              equals("edid", "filler"),
          }),
      },
      {
          .name = "video_cirrus_16bpp",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x311",
          .qemu_args = {"-m", "128M", "-vga", "cirrus"},
          .expected = sound_boot({
              equals("fb_geometry", "640x480x16"),
              equals("fb_line_bytes", "1280"),
              equals("fb_layout", "5:11,6:5,5:0,0:0"),
          }),
      },
      {
          // "vga=ask": Enter at the prompt shows the menu on the screen, "1" picks the
          // second entry (80x50), and the number typed is what the kernel is told.
          .name = "video_ask_menu",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=ask earlyprintk=serial,ttyS0,115200",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot(text_mode("0x1", "80x50", "8")),
          .monitor = {
              {.wait_for = "or wait 30 sec", .commands = {"sendkey ret"}},
              {.wait_for = "to scan for additional modes: ",
               .screen_contains = "Enter a video mode or \"scan\" to scan for additional modes:",
               .commands = {"sendkey 1", "sendkey ret"}},
          },
      },
      {
          // "vga=ask" left alone: after 30 seconds of the clock the current mode stays.
          .name = "video_ask_timeout",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=ask earlyprintk=serial,ttyS0,115200",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot(text_mode("0xf04", "80x25", "16")),
          .time_limit_s = 75,
          .serial_contains = {"Press <ENTER> to see video modes available, <SPACE> to continue, "
                              "or wait 30 sec\r\n"},
      },
  };
}

}  // namespace ki::boot
