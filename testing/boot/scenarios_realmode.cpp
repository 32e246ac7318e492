#include "testing/boot/scenarios.h"

namespace ki::boot {

std::vector<scenario> realmode_scenarios() {
  return {
      {
          // A careless loader and BIOS (see stub_loader_options::hostile): the setup still
          // clears its work area, its BIOS gate gives callers back their flags, FS, GS and
          // a clean stack pointer, it clears the direction flag the loader's hook set, and
          // it hands over with the selectors, task and local tables and zeroed registers
          // the entry expects.
          .name = "stub_bios_hostile",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr edd=on",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot({
              equals("mbr_signature_count", "1"),
              equals("mbr_signature_0", "0x5eed0009"),
              equals("bios_video_mode", "0x3"),
              equals("text_geometry", "80x25"),
          }),
          .serial_contains = {"stub-hook-state if+ df+ gs+ fs+ esp+\n",
                              "stub-pm-entry selectors+ tr+ ldtr+ zeroed+ eax+ esi+ esp+ if+ df+\n"},
          .stub = {.heap = true, .heap_limit = 0x9000, .disk_signature = 0x5EED0009,
                   .a20_off = true, .hostile = true},
      },
  };
}

}  // namespace ki::boot
