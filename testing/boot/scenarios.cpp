#include "testing/boot/scenarios.h"

#include <cstdio>

namespace ki::boot {

// What every boot must show: the kernel placed on a 2 MiB boundary at or above 16 MiB, all
// three relocation lists agreeing (in the per-processor segment too), the unpacked data intact, the hand-off contract kept.
std::vector<expectation> sound_boot(std::vector<expectation> more) {
  std::vector<expectation> e = {
      at_least("phys_addr", "0x1000000"),
      multiple_of("phys_addr", "0x200000"),
      equals("reloc_consistent", "yes"),
      equals("segments_consistent", "yes"),
      multiple_of("virt_addr", "0x200000"),
      equals("data_check", "ok"),
      equals("interrupts", "masked"),
      e820_usable(),
  };
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

const std::vector<std::string> efi_machine = {"-m", "512M"};

std::vector<expectation> efi_stub_boot(const char* signature, std::vector<expectation> more) {
  // 32-bit firmware: its tables lie below 4 GiB, and so does everything the stub took.
  if (std::string(signature) == "EL32")
    more = std::vector<expectation>{at_most("efi_system_table", "0xffffffff")} + more;
  return sound_boot(std::vector<expectation>{
                        equals("efi_signature", signature),
                        equals("efi_system_table_valid", "yes"),
                        equals("efi_descriptor_size", "48"),
                        equals("efi_descriptor_version", "1"),
                        equals("efi_e820_consistent", "yes"),
                        equals("efi_stub_memmap_table", "yes"),
                        equals("mem_above_1m_kib", "32768"),
                    } +
                    more);
}

std::vector<expectation> required_facts(const scenario& s) {
  std::vector<expectation> e = s.expected;
  if (s.initrd_bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "0x%x", s.initrd_bytes);
    e.push_back(equals("initrd_size", size));
    e.push_back(equals("initrd_check", "ok"));
  }
  return e;
}

std::vector<expectation> operator+(std::vector<expectation> a, const std::vector<expectation>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

namespace {

// The real-mode setup's BIOS queries under SeaBIOS with -m `mib`: usable RAM is the 639 KiB
// below the EBDA and everything from 1 MiB up to the 128 KiB SeaBIOS keeps at the top; E801
// reports that upper part, the 88h call the same but at most 0xFC00 KiB.
std::vector<expectation> seabios_memory(unsigned mib) {
  const unsigned long long above_1m_kib = mib * 1024ull - 1024 - 128;
  char ram[32];
  std::snprintf(ram, sizeof ram, "0x%llx", 0x9FC00 + above_1m_kib * 1024);
  return {
      equals("e820_ram_bytes", ram),
      equals("mem_above_1m_kib", std::to_string(above_1m_kib)),
      equals("ext_mem_88h_kib", std::to_string(above_1m_kib < 0xFC00 ? above_1m_kib : 0xFC00)),
  };
}

}  // namespace

std::vector<scenario> bios_scenarios() {
  return {
      {
          .name = "grub_bios",
          .loader = loader_kind::grub_bios,
          .cmdline = "nokaslr probe.token=grub-bios-5e1f root=/dev/null",
          .qemu_args = {"-m", "256M"},
          .expected = sound_boot({
              // GRUB names the file it loaded in front of the options it was given.
              equals("cmdline", "BOOT_IMAGE=/boot/kernel-image nokaslr probe.token=grub-bios-5e1f root=/dev/null"),
              equals("virt_delta_64", "0x0"),
              equals("loader_type", "0x72"),
              equals("protocol_version", "0x20f"),
          }),
      },
      {
          .name = "qemu_kernel",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr probe.token=qemu-kernel-41c7 earlyprintk=serial,ttyS0,115200 debug",
          .qemu_args = {"-m", "256M"},
          .expected = sound_boot(seabios_memory(256) + std::vector<expectation>{
              equals("cmdline", "nokaslr probe.token=qemu-kernel-41c7 earlyprintk=serial,ttyS0,115200 debug"),
              equals("loader_type", "0xb0"),
              equals("protocol_version", "0x20f"),
              equals("keyboard_shift_state", "0x0"),
              equals("bios_video_mode", "0x3"),  // SeaBIOS leaves VGA text mode 3
              equals("text_geometry", "80x25"),
              equals("display_type", "0x1"),
              equals("edd_record_count", "0"),
              equals("mbr_signature_count", "0"),
          }),
          .serial_contains = {"early console in setup code\r\n"},
      },
      {
          .name = "qemu_kernel_64m",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "64M"},
          .expected = sound_boot(seabios_memory(64)),
      },
      {
          .name = "qemu_kernel_1g",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "1G"},
          .expected = sound_boot(seabios_memory(1024)),
      },
      {
          .name = "qemu_kernel_disks",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "nokaslr edd=on",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot(seabios_memory(128) + std::vector<expectation>{
              equals("edd_record_count", "2"),
              equals("edd_drive_0", "0x80"),
              equals("edd_drive_1", "0x81"),
              equals("mbr_signature_count", "2"),
              equals("mbr_signature_0", "0x1f2e3d4c"),
              equals("mbr_signature_1", "0xcafe0b07"),
          }),
          .mbr_disks = {0x1F2E3D4C, 0xCAFE0B07},
      },
      {
          // A processor without long mode: the setup's CPU check reports it and halts.
          .name = "qemu_kernel_no_long_mode",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "earlyprintk=serial",
          .qemu_args = {"-m", "64M", "-cpu", "qemu32"},
          .time_limit_s = 8,
          .serial_contains = {
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n"},
          .expect_halt = true,
      },
      {
          // Long mode but neither cmov nor sse2: the setup names what is missing and halts.
          .name = "qemu_kernel_missing_features",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "console=uart,io,0x3f8,115200",
          .qemu_args = {"-m", "64M", "-cpu", "qemu64,-sse2,-cmov"},
          .time_limit_s = 8,
          .serial_contains = {
              "This kernel requires the following features not present on the CPU:\r\n"
              "cmov sse2 \r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n"},
          .expect_halt = true,
      },
      {
          .name = "grub_bios16",
          .loader = loader_kind::grub_bios16,
          .cmdline = "nokaslr probe.token=grub16-90d2 edd=on quiet",
          .qemu_args = {"-m", "256M"},
          .expected = sound_boot(seabios_memory(256) + std::vector<expectation>{
              equals("cmdline", "BOOT_IMAGE=/boot/kernel-image nokaslr probe.token=grub16-90d2 edd=on quiet"),
              equals("loader_type", "0x72"),
              equals("edd_record_count", "1"),
              equals("mbr_signature_count", "1"),
              equals("mbr_signature_0", "0x600dd15c"),
          }),
          .mbr_disks = {0x600DD15C},
      },
      {
          // A heap limit of 0xFC00: the stack top passes 16 bits and becomes 0xFFFC, the heap
          // ends 1 KiB below it, and the sector buffer still fits.
          .name = "stub_bios_heap_top",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr probe.token=stub-fc00 edd=on earlyprintk=serial",
          .qemu_args = {"-m", "256M"},
          .expected = sound_boot(seabios_memory(256) + std::vector<expectation>{
              equals("cmdline", "nokaslr probe.token=stub-fc00 edd=on earlyprintk=serial"),
              equals("loader_type", "0xff"),
              equals("edd_record_count", "1"),
              equals("mbr_signature_count", "1"),
              equals("mbr_signature_0", "0x5eed0001"),
          }),
          .serial_contains = {"Probing EDD (edd=off to disable)... ok\r\n"},
          .stub = {.heap = true, .heap_limit = 0xFC00, .disk_signature = 0x5EED0001},
      },
      {
          // A heap limit of 0xFE00: the limit plus its 0x200 slack passes 16 bits, which must
          // not wrap the heap's end to nothing; the stack reserve bounds it and the sector
          // buffer still fits.
          .name = "stub_bios_heap_wrap",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr edd=on",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot(seabios_memory(128) + std::vector<expectation>{
              equals("edd_record_count", "1"),
              equals("mbr_signature_count", "1"),
              equals("mbr_signature_0", "0x5eed0008"),
          }),
          .stub = {.heap = true, .heap_limit = 0xFE00, .disk_signature = 0x5EED0008},
      },
      {
          // No heap offered: the setup warns, keeps its default stack and reads no MBRs.
          .name = "stub_bios_ancient",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr edd=on earlyprintk=serial,ttyS0,115200",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot(seabios_memory(128) + std::vector<expectation>{
              equals("edd_record_count", "1"),
              equals("mbr_signature_count", "0"),
          }),
          .serial_contains = {"WARNING: Ancient bootloader, some functionality may be limited!\r\n"},
          .stub = {.heap = false, .heap_limit = 0x9000, .disk_signature = 0x5EED0002},
      },
      {
          // A heap limit inside the setup itself: the stack stays behind the setup and the
          // heap is empty, so there is no room for a sector buffer.
          .name = "stub_bios_low_limit",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr edd=on",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot(seabios_memory(128) + std::vector<expectation>{
              equals("edd_record_count", "1"),
              equals("mbr_signature_count", "0"),
          }),
          .stub = {.heap = true, .heap_limit = 0x1000, .disk_signature = 0x5EED0003},
      },
      {
          // The loader's own stack in the setup segment with SP = 0: the setup keeps that
          // segment and makes the top 0xFFFC.
          .name = "stub_bios_same_segment",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr edd=on",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot(seabios_memory(128) + std::vector<expectation>{
              equals("mbr_signature_count", "1"),
              equals("mbr_signature_0", "0x5eed0004"),
          }),
          .stub = {.heap = true, .heap_limit = 0xF000, .disk_signature = 0x5EED0004,
                   .stack_segment = 0x1000, .stack_pointer = 0},
      },
      {
          // The loader's pre-switch routine runs in place of the setup's own masking.
          .name = "stub_bios_hook",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot(seabios_memory(128)),
          .serial_contains = {"stub-hook\n"},
          .stub = {.heap = true, .heap_limit = 0x9000, .disk_signature = 0x5EED0005,
                   .pre_switch_hook = true},
      },
      {
          // A20 closed by the loader: the protected-mode part at 1 MiB only runs if the setup
          // opened it again.
          .name = "stub_bios_a20_off",
          .loader = loader_kind::stub_bios,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "128M"},
          .expected = sound_boot(seabios_memory(128)),
          .stub = {.heap = true, .heap_limit = 0x9000, .disk_signature = 0x5EED0007,
                   .a20_off = true},
      },
      {
          // A loader that loads only 30 of the 40 sectors: the tail signature is missing, the
          // setup says so on the screen (copied to the serial port by the loader) and halts.
          .name = "stub_bios_short_load",
          .loader = loader_kind::stub_bios,
          .cmdline = "earlyprintk=serial",
          .qemu_args = {"-m", "64M"},
          .time_limit_s = 8,
          .serial_contains = {"\aNo setup signature found...\r\n"},
          .expect_halt = true,
          .stub = {.heap = true, .heap_limit = 0x9000, .disk_signature = 0x5EED0006,
                   .setup_sectors = 30, .mirror_screen = true},
      },
  };
}

const std::vector<scenario>& scenarios() {
  static const std::vector<scenario> table = [] {
    std::vector<scenario> all;
    for (auto part : {bios_scenarios, realmode_scenarios, efi_scenarios, efi_security_scenarios,
                      paging_scenarios, placement_scenarios, video_scenarios,
                      large_memory_scenarios, efi_rng_gop_scenarios, efi_initrd_scenarios,
                      efi_pci_scenarios, efi_paging_scenarios}) {
      auto rows = part();
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }();
  return table;
}

const scenario* find_scenario(const std::string& name) {
  for (const auto& s : scenarios())
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace ki::boot
