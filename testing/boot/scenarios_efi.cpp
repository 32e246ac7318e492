// UEFI boots under OVMF x64: the PE entry from a system partition, from the UEFI shell and from
// OVMF's -kernel, the handover entry from GRUB, systemd-boot, and a failing image.
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

// What every UEFI boot must show besides a sound placement: the firmware record and a memory
// map the E820 table was converted from.
std::vector<expectation> efi_boot(std::vector<expectation> more) {
  return sound_boot(std::vector<expectation>{
                        equals("efi_signature", "EL64"),
                        equals("efi_system_table_valid", "yes"),
                        equals("efi_descriptor_size", "48"),
                        equals("efi_descriptor_version", "1"),
                        equals("efi_e820_consistent", "yes"),
                        equals("mem_above_1m_kib", "32768"),
                    } +
                    more);
}

const std::vector<std::string> efi_machine = {"-m", "512M"};

}  // namespace

std::vector<scenario> efi_scenarios() {
  return {
      {
          .name = "ovmf_esp",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .expected = efi_boot({
              equals("cmdline", ""),
              equals("loader_type", "0x21"),
              equals("protocol_version", "0x0"),
          }),
          .time_limit_s = 100,
      },
      {
          .name = "ovmf_shell_options",
          .loader = loader_kind::ovmf_shell,
          .cmdline = "nokaslr probe.token=efi-shell-7a1c quiet",
          .qemu_args = efi_machine,
          .expected = efi_boot({
              // The shell hands over its whole command line, the image's path first.
              equals("cmdline", "\\x5ckernel-image.efi nokaslr probe.token=efi-shell-7a1c quiet"),
              equals("loader_type", "0x21"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 100,
      },
      {
          .name = "ovmf_kernel",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr probe.token=ovmf-kernel-93d2",
          .qemu_args = efi_machine,
          .expected = efi_boot({
              equals("cmdline", "nokaslr probe.token=ovmf-kernel-93d2"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 100,
      },
      {
          .name = "grub_efi_handover",
          .loader = loader_kind::grub_efi,
          .cmdline = "nokaslr probe.token=grub-efi-2b8e",
          .qemu_args = efi_machine,
          .expected = efi_boot({
              equals("cmdline", "BOOT_IMAGE=/boot/kernel-image nokaslr probe.token=grub-efi-2b8e"),
              // GRUB's own block, with the image header copied in: the handover entry ran.
              equals("protocol_version", "0x20f"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 110,
      },
      {
          .name = "systemd_boot_entry",
          .loader = loader_kind::systemd_boot,
          .cmdline = "nokaslr probe.token=sd-boot-6c3f",
          .qemu_args = efi_machine,
          .expected = efi_boot({
              equals("cmdline", "nokaslr probe.token=sd-boot-6c3f"),
              equals("protocol_version", "0x0"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 100,
      },
      {
          // The failing image returns to the firmware, which boots the next option: the sound
          // image on the second partition.
          .name = "ovmf_corrupt_kernel_next_option",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .expected = efi_boot({equals("cmdline", "")}),
          .time_limit_s = 110,
          .serial_contains = {"EFI stub: WARNING: Decompression failed: invalid header",
                              "EFI stub: ERROR: Failed to decompress kernel",
                              "EFI stub: ERROR: efi_stub_entry() failed!"},
          .efi = {.corrupt_packed_kernel = true, .fallback_disk = true},
      },
      {
          // Without "nokaslr" both addresses are drawn anew on every boot.
          .name = "ovmf_random_placement",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .expected = efi_boot({equals("cmdline", "")}),
          .time_limit_s = 45,
          .efi = {.boots = 3, .distinct_placements = 2},
      },
      {
          // "nokaslr": the first slot in map order and the link address, every time.
          .name = "ovmf_nokaslr_placement",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr",
          .qemu_args = efi_machine,
          .expected = efi_boot({equals("virt_addr", "0xffffffff81000000"),
                                equals("virt_delta_64", "0x0"),
                                equals("efi_kernel_memory_type", "1"),
                                equals("efi_lowest_slot", "yes")}),
          .time_limit_s = 45,
          .efi = {.boots = 2, .same_placement = true},
      },
  };
}

}  // namespace ki::boot
