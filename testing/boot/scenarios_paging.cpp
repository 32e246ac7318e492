// Paging depth and the identity maps under real firmware and loaders: 5-level paging where the
// processor has it, 4 levels with "no5lvl" or without la57.
#include "testing/boot/scenarios.h"

namespace ki::boot {

namespace {

// The kernel's first byte and its data are mapped in the tables it is handed.
std::vector<expectation> handed_maps(const char* levels) {
  return {
      equals("handed_walk_levels", levels),
      equals("handed_map_text", "ok"),
      equals("handed_map_data", "ok"),
  };
}

}  // namespace

std::vector<scenario> paging_scenarios() {
  return {
      {
          .name = "paging_5level_seabios",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "256M", "-cpu", "max"},
          .expected = sound_boot(handed_maps("5") + std::vector<expectation>{equals("paging_levels", "5")}),
      },
      {
          .name = "paging_5level_grub",
          .loader = loader_kind::grub_bios,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "256M", "-cpu", "max"},
          .expected = sound_boot(handed_maps("5") + std::vector<expectation>{equals("paging_levels", "5")}),
      },
      {
          .name = "paging_no5lvl",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr no5lvl",
          .qemu_args = {"-m", "256M", "-cpu", "max"},
          .expected = sound_boot(handed_maps("4") + std::vector<expectation>{equals("paging_levels", "4")}),
      },
      {
          // No la57: 4 levels, and no switch is attempted.
          .name = "paging_qemu64",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "256M", "-cpu", "qemu64"},
          .expected = sound_boot(handed_maps("4") + std::vector<expectation>{equals("paging_levels", "4")}),
      },
      {
          // Memory below 3 GiB reserved: the kernel can only be placed above 4 GiB, which the
          // 32-bit entry's map does not reach, so unpacking runs on pages mapped on demand.
          .name = "paging_above_4g",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "memmap=0xBF000000$0x1000000",
          .qemu_args = {"-m", "6G"},
          .expected = sound_boot(handed_maps("4") +
                                 std::vector<expectation>{at_least("phys_addr", "0x100000000")}),
      },
  };
}

}  // namespace ki::boot
