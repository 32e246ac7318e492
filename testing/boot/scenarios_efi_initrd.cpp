// The initrd under OVMF x64, by each way a loader hands it over: OVMF's -initrd and systemd-boot's
// initrd lines through LoadFile2, "initrd=" names in the options of a systemd-boot efi entry and
// of a shell start, read from the image's own volume. Each checks which way the stub took, the
// bytes the kernel got and the location table it found through the configuration table.
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

constexpr const char* by_load_file2 =
    "EFI stub: Loaded initrd from ZEVOL_EFI_INITRD_MEDIA_GUID device path";
constexpr const char* by_option_files = "EFI stub: Loaded initrd from command line option";

constexpr unsigned long long mib = 1ull << 20;

}  // namespace

std::vector<scenario> efi_initrd_scenarios() {
  return {
      {
          .name = "efi_initrd_ovmf_kernel_load_file2",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr probe.token=initrd-lf2-0c41",
          .qemu_args = efi_machine,
          // OVMF names its initrd in the options as well, for the file way; LoadFile2 wins.
          .expected = efi_stub_boot("EL64", {equals("cmdline", "nokaslr probe.token=initrd-lf2-0c41 initrd=initrd")}),
          .time_limit_s = 100,
          .serial_contains = {by_load_file2},
          .serial_lacks = {by_option_files},
          .efi = {.initrd_files = {{"", 3 * mib + 4104}}},
      },
      {
          // With a TPM the initrd is measured into PCR 9 after the load options, as the tagged
          // event of its own; the event's digest is the initrd's.
          .name = "efi_initrd_load_file2_measured_into_pcr9",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr probe.token=initrd-tpm-2d77",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {
              equals("cmdline", "nokaslr probe.token=initrd-tpm-2d77 initrd=initrd"),
              equals("tpm_pcr9_events", "2"),
              equals("tpm_pcr9_0_tag", "0x8f3b22ed"),
              equals("tpm_pcr9_1_type", "0x6"),
              equals("tpm_pcr9_1_tag", "0x8f3b22ec"),
              equals("tpm_pcr9_1_text", "Zevol initrd"),
          }),
          .time_limit_s = 100,
          .serial_contains = {by_load_file2, "EFI stub: Measured initrd data into PCR 9"},
          .efi = {.tpm = true, .initrd_files = {{"", mib + 8}}, .initrd_measured_event = 1},
      },
      {
          // 32-bit firmware: systemd-boot IA32 serves the initrd and enters at .compat; the
          // stub asks LoadFile2 through the 32-bit thunk.
          .name = "efi_initrd_ovmf32_systemd_boot_load_file2",
          .loader = loader_kind::ovmf32_systemd_boot,
          .cmdline = "nokaslr probe.token=initrd-sd32-4b18",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL32", {
              equals("cmdline", "initrd=\\x5cinitrd\\x5cprobe32.img nokaslr probe.token=initrd-sd32-4b18"),
              at_most("initrd_addr", "0xffffffff"),
          }),
          .time_limit_s = 110,
          .serial_contains = {by_load_file2},
          .serial_lacks = {by_option_files},
          .efi = {.initrd_files = {{"/initrd/probe32.img", 2 * mib + 4000}}},
      },
      {
          // A provider exists, but "noinitrd" asks for none: nothing loaded, nothing installed.
          .name = "efi_initrd_noinitrd_ignores_provider",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "noinitrd probe.token=initrd-none-51d2",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {equals("cmdline", "noinitrd probe.token=initrd-none-51d2 initrd=initrd"),
                                equals("initrd_addr", "0x0"), equals("initrd_size", "0x0"),
                                equals("initrd_table", "none")}),
          .time_limit_s = 100,
          .serial_lacks = {"Loaded initrd", "Failed to load initrd"},
          .efi = {.initrd_files = {{"", 2 * mib}}, .initrd_handed = false},
      },
      {
          // The loader registers the initrd itself and starts the image at its PE entry. It
          // also names the file in front of the options, for the file way; LoadFile2 wins.
          .name = "efi_initrd_systemd_boot_kernel_entry_load_file2",
          .loader = loader_kind::systemd_boot_kernel_entry,
          .cmdline = "nokaslr probe.token=initrd-sdl-7e90",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {
              equals("cmdline", "initrd=\\x5cinitrd\\x5cprobe.img nokaslr probe.token=initrd-sdl-7e90"),
              equals("protocol_version", "0x0"),
          }),
          .time_limit_s = 100,
          .serial_contains = {by_load_file2},
          .serial_lacks = {by_option_files},
          .efi = {.initrd_files = {{"/initrd/probe.img", 2 * mib + 808}}},
      },
      {
          // Over 64 MiB from two files: the first is read in 1 MiB pieces into a block that
          // grows (and is copied) for the second.
          .name = "efi_initrd_systemd_boot_efi_entry_option_files_64m",
          .loader = loader_kind::systemd_boot,
          .cmdline = "nokaslr initrd=\\initrd\\big.img initrd=\\initrd\\tail.img",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {
              equals("cmdline", "nokaslr initrd=\\x5cinitrd\\x5cbig.img initrd=\\x5cinitrd\\x5ctail.img"),
              equals("protocol_version", "0x0"),
          }),
          .time_limit_s = 110,
          .serial_contains = {by_option_files},
          .serial_lacks = {by_load_file2},
          .efi = {.initrd_files = {{"/initrd/big.img", 64 * mib + 72}, {"/initrd/tail.img", 9000}}},
      },
      {
          // Two names, the second written with "/" separators; the first file is not a whole
          // number of pages long, and the second's bytes follow its last byte directly.
          .name = "efi_initrd_shell_two_option_files",
          .loader = loader_kind::ovmf_shell,
          .cmdline = "initrd=\\parts\\first.img nokaslr initrd=/parts/deeper/second.img",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {equals(
              "cmdline",
              "\\x5ckernel-image.efi initrd=\\x5cparts\\x5cfirst.img nokaslr initrd=/parts/deeper/second.img")}),
          .time_limit_s = 100,
          .serial_contains = {by_option_files},
          .serial_lacks = {by_load_file2},
          .efi = {.initrd_files = {{"/parts/first.img", mib + 1000}, {"/parts/deeper/second.img", 3000}}},
      },
      {
          // No provider, and "initrd=" names a file the volume lacks: the image fails with the
          // open status and the firmware boots its next option, the sound image on the second
          // system partition, which gets no options and so no initrd.
          .name = "efi_initrd_missing_option_file_next_boot_option",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr initrd=\\missing.img",
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {equals("cmdline", ""), equals("initrd_addr", "0x0"),
                                equals("initrd_table", "none")}),
          .time_limit_s = 110,
          .serial_contains = {"EFI stub: ERROR: Failed to open file: missing.img",
                              "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e",
                              "EFI stub: ERROR: efi_stub_entry() failed!"},
          .efi = {.fallback_disk = true},
      },
  };
}

}  // namespace ki::boot
