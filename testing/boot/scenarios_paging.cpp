// Paging depth and the identity maps under real firmware and loaders: 5-level paging where the
// processor has it, 4 levels with "no5lvl" or without la57.
#include "testing/boot/scenarios.h"

namespace ki::boot {

std::vector<scenario> paging_scenarios() {
  return {
      {
          .name = "paging_5level_seabios",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "256M", "-cpu", "max"},
          .expected = sound_boot({equals("paging_levels", "5")}),
      },
      {
          .name = "paging_5level_grub",
          .loader = loader_kind::grub_bios,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "256M", "-cpu", "max"},
          .expected = sound_boot({equals("paging_levels", "5")}),
      },
      {
          .name = "paging_no5lvl",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr no5lvl",
          .qemu_args = {"-m", "256M", "-cpu", "max"},
          .expected = sound_boot({equals("paging_levels", "4")}),
      },
      {
          // No la57: 4 levels, and no switch is attempted.
          .name = "paging_qemu64",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "256M", "-cpu", "qemu64"},
          .expected = sound_boot({equals("paging_levels", "4")}),
      },
  };
}

}  // namespace ki::boot
