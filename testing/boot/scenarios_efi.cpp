// UEFI boots: under OVMF x64 the PE entry from a system partition, from the UEFI shell and from
// OVMF's -kernel, systemd-boot, the 64-bit handover entry from our own loader and from GRUB,
// and a failing image; under OVMF IA32 the .compat entry from systemd-boot and the 32-bit
// handover from OVMF's -kernel, from our loader and from GRUB i386-efi.
#include "testing/boot/scenarios.h"

#include <utility>

namespace ki::boot {
namespace {

// The probe kernel's check words as the initrd, byte for byte.
std::vector<expectation> check_initrd(const char* size) {
  return {equals("initrd_size", size), equals("initrd_check", "ok")};
}

// "nokaslr": the kernel in the first slot in map order (below 4 GiB under 32-bit firmware).
std::vector<expectation> lowest_slot() {
  return {equals("efi_kernel_memory_type", "1"), equals("efi_lowest_slot", "yes")};
}

constexpr const char* by_load_file2 =
    "EFI stub: Loaded initrd from ZEVOL_EFI_INITRD_MEDIA_GUID device path";

constexpr unsigned check_initrd_size = 0x23450;  // not a whole number of pages

}  // namespace

std::vector<scenario> efi_scenarios() {
  return {
      {
          .name = "ovmf_esp",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {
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
          .expected = efi_stub_boot("EL64", {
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
          .expected = efi_stub_boot("EL64", {
              equals("cmdline", "nokaslr probe.token=ovmf-kernel-93d2"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 100,
      },
      {
          // GRUB x86_64-efi enters the 64-bit handover with a block of its own: the header copy
          // (pe_image_entry's block has none) and the stub's table show which entry ran.
          .name = "grub_efi_handover64",
          .loader = loader_kind::grub_efi,
          .cmdline = "nokaslr probe.token=grub-efi-2b8e",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", lowest_slot() + std::vector<expectation>{
              equals("cmdline", "BOOT_IMAGE=/boot/kernel-image nokaslr probe.token=grub-efi-2b8e"),
              equals("protocol_version", "0x20f"),
              equals("loader_type", "0x21"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 110,
      },
      {
          // Our loader fills the block from the header and jumps to the handover offset +
          // 0x200; its id in the block and the stub's table show which entry ran.
          .name = "handover64_loader_entry",
          .loader = loader_kind::handover64,
          .cmdline = "nokaslr probe.token=handover64-5a0e",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", check_initrd("0x23450") + lowest_slot() + std::vector<expectation>{
              equals("cmdline", "nokaslr probe.token=handover64-5a0e"),
              equals("initrd_table", "none"),
              equals("loader_type", "0xff"),
              equals("protocol_version", "0x20f"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 100,
          .serial_contains = {"handover loader: entering the 64-bit handover entry at 0x"},
          .initrd_bytes = check_initrd_size,
      },
      {
          // systemd-boot IA32 finds the image's 32-bit entry in .compat; pe_image_entry's own
          // block (loader 0x21, no header copy) shows that the PE path ran. The loader offers
          // the initrd through LoadFile2, which the stub reads through the thunk.
          .name = "ovmf32_systemd_boot_compat_entry",
          .loader = loader_kind::ovmf32_systemd_boot,
          .cmdline = "nokaslr probe.token=sd-boot32-71c2",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL32", lowest_slot() + std::vector<expectation>{
              equals("cmdline", "initrd=\\x5cinitrd\\x5cprobe.img nokaslr probe.token=sd-boot32-71c2"),
              equals("loader_type", "0x21"),
              equals("protocol_version", "0x0"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 110,
          .serial_contains = {by_load_file2},
          .efi = {.initrd_files = {{"/initrd/probe.img", (2u << 20) + 808}}},
      },
      {
          // OVMF IA32 cannot start an x64 PE image and falls back to the boot protocol: its
          // header copy in the block and the stub's table show the 32-bit handover ran.
          .name = "ovmf32_kernel_handover32",
          .loader = loader_kind::ovmf32_kernel,
          .cmdline = "nokaslr probe.token=ovmf32-kernel-3e9b",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL32", check_initrd("0x23450") + lowest_slot() + std::vector<expectation>{
              equals("cmdline", "nokaslr probe.token=ovmf32-kernel-3e9b"),
              equals("loader_type", "0xb0"),
              equals("protocol_version", "0x20f"),
              equals("virt_delta_64", "0x0"),
              // The firmware offers the initrd through LoadFile2 too; the stub's copy is the one.
              equals("initrd_table_matches", "yes"),
          }),
          .time_limit_s = 110,
          .serial_contains = {by_load_file2},
          .initrd_bytes = check_initrd_size,
      },
      {
          .name = "ovmf32_handover_loader_entry",
          .loader = loader_kind::ovmf32_handover,
          .cmdline = "nokaslr probe.token=handover32-c415",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL32", check_initrd("0x23450") + lowest_slot() + std::vector<expectation>{
              equals("cmdline", "nokaslr probe.token=handover32-c415"),
              // The loader's own initrd in its block, used as it is.
              equals("initrd_table", "none"),
              equals("loader_type", "0xff"),
              equals("protocol_version", "0x20f"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 110,
          .serial_contains = {"handover loader: entering the 32-bit handover entry at 0x"},
          .initrd_bytes = check_initrd_size,
      },
      {
          // GRUB i386-efi takes the 32-bit handover the header announces, with its own block.
          .name = "ovmf32_grub_handover32",
          .loader = loader_kind::ovmf32_grub,
          .cmdline = "nokaslr probe.token=grub-ia32-8d51",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL32", lowest_slot() + std::vector<expectation>{
              equals("cmdline", "BOOT_IMAGE=/boot/kernel-image nokaslr probe.token=grub-ia32-8d51"),
              equals("protocol_version", "0x20f"),
              equals("loader_type", "0x21"),
              equals("virt_delta_64", "0x0"),
          }),
          .time_limit_s = 110,
      },
      {
          // Without "nokaslr" the stub draws both addresses under 32-bit firmware too.
          .name = "ovmf32_random_placement",
          .loader = loader_kind::ovmf32_systemd_boot,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL32", {equals("cmdline", "")}),
          .time_limit_s = 110,
          .efi = {.boots = 3, .distinct_placements = 2},
      },
      {
          .name = "systemd_boot_entry",
          .loader = loader_kind::systemd_boot,
          .cmdline = "nokaslr probe.token=sd-boot-6c3f",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {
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
          .expected = efi_stub_boot("EL64", {equals("cmdline", "")}),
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
          .expected = efi_stub_boot("EL64", {equals("cmdline", "")}),
          .time_limit_s = 45,
          .efi = {.boots = 3, .distinct_placements = 2},
      },
      {
          // "nokaslr": the first slot in map order and the link address, every time.
          .name = "ovmf_nokaslr_placement",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {equals("virt_addr", "0xffffffff81000000"),
                                equals("virt_delta_64", "0x0"),
                                equals("efi_kernel_memory_type", "1"),
                                equals("efi_lowest_slot", "yes")}),
          .time_limit_s = 45,
          .efi = {.boots = 2, .same_placement = true},
      },
  };
}

}  // namespace ki::boot
