// Placement under SeaBIOS and QEMU's -kernel: random physical and virtual addresses over
// repeated boots, the options that switch it off or restrict it, the RSDP found by the ROM scan,
// and a NUMA guest whose SRAT marks memory hot-pluggable.
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

// Where the kernel went, as the probe kernel checks it against the block and the E820 map.
std::vector<expectation> placed_soundly() {
  return {
      equals("placement_in_ram", "yes"),
      equals("placement_clear", "yes"),
  };
}

// The RSDP SeaBIOS keeps in the ROM area, found by the scan and handed on in the block.
std::vector<expectation> rsdp_from_rom() {
  return {
      at_least("rsdp_addr", "0xe0000"),
      at_most("rsdp_addr", "0xffff0"),
      equals("rsdp_signature", "ok"),
      equals("rsdp_checksum", "ok"),
  };
}

}  // namespace

std::vector<scenario> placement_scenarios() {
  return {
      {
          // Ten boots at once of the same image; an initrd and the command line sit in RAM
          // the kernel must avoid.
          .name = "placement_random",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "probe.token=placement-7d31",
          .qemu_args = {"-m", "1G"},
          .expected = sound_boot(placed_soundly() + rsdp_from_rom()),
          .time_limit_s = 80,
          .efi = {.boots = 10, .distinct_placements = 6},
          .initrd_bytes = 6u << 20,
          .boots_at_once = 10,
      },
      {
          .name = "placement_nokaslr",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr earlyprintk=serial",
          .qemu_args = {"-m", "512M"},
          .expected = sound_boot(rsdp_from_rom() + std::vector<expectation>{
              equals("phys_addr", "0x1000000"),
              equals("virt_addr", "0xffffffff81000000"),
              equals("virt_delta_64", "0x0"),
          }),
          .serial_contains = {"\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"},
      },
      {
          // A limit below the default placement plus the footprint: the kernel stays where the
          // entry code put it, and only its virtual address moves.
          .name = "placement_mem_below_default",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "mem=24M earlyprintk=serial",
          .qemu_args = {"-m", "512M"},
          .expected = sound_boot({equals("phys_addr", "0x1000000")}),
          .serial_contains = {"Physical KASLR disabled: no suitable memory region!"},
      },
      {
          .name = "placement_mem_limit",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "mem=160M",
          .qemu_args = {"-m", "1G"},
          .expected = sound_boot(placed_soundly() + std::vector<expectation>{
              at_most("kernel_end", "0xa000000"),
          }),
          .efi = {.boots = 3},
          .boots_at_once = 3,
      },
      {
          // 400 MiB reserved from 32 MiB: only the RAM above 432 MiB is left, and a limit of
          // 480 MiB from a second memmap item caps it.
          .name = "placement_memmap",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "memmap=400M$32M,480M",
          .qemu_args = {"-m", "512M"},
          .expected = sound_boot(placed_soundly() + std::vector<expectation>{
              at_least("phys_addr", "0x1b000000"),
              at_most("kernel_end", "0x1e000000"),
          }),
          .efi = {.boots = 3},
          .boots_at_once = 3,
      },
      {
          // Two nodes of 1 GiB and room for 4 GiB of hot-pluggable memory, which the SRAT marks.
          .name = "placement_numa_hotplug",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "probe.token=numa",
          .qemu_args = {"-m", "2G,slots=2,maxmem=6G",
                        "-object", "memory-backend-ram,id=node0,size=1G",
                        "-object", "memory-backend-ram,id=node1,size=1G",
                        "-numa", "node,nodeid=0,memdev=node0",
                        "-numa", "node,nodeid=1,memdev=node1"},
          .expected = sound_boot(placed_soundly() + std::vector<expectation>{
              at_least("srat_hotplug_count", "1"),
              equals("placement_in_hotplug", "no"),
          }),
          .time_limit_s = 80,
          .efi = {.boots = 4, .distinct_placements = 2},
          .boots_at_once = 4,
      },
  };
}

}  // namespace ki::boot
