#include "testing/boot/scenarios.h"

namespace ki::boot {

std::vector<scenario> video_scenarios() {
  return {
      {
          .name = "video_std_normal",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x301",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot({}),
      },
      {
          .name = "video_std_ext",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=ext",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot({}),
      },
      {
          .name = "video_std_vesa",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x318",
          .qemu_args = {"-m", "128M", "-vga", "std"},
          .expected = sound_boot({}),
      },
      {
          .name = "video_cirrus",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr vga=0x301",
          .qemu_args = {"-m", "128M", "-vga", "cirrus"},
          .expected = sound_boot({}),
      },
  };
}

}  // namespace ki::boot
