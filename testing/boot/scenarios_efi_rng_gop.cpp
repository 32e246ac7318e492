// UEFI boots under OVMF x64 and IA32 that check what the EFI stub hands over from the
// firmware's random number generator and its graphics output.
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

// The framebuffer of QEMU's standard VGA in a mode of `geometry` ("WxH"), checked by the probe
// against the adapter's BAR, its mode registers and what it draws.
std::vector<expectation> std_vga_mode(const std::string& geometry, const std::string& line_bytes,
                                      const std::string& size) {
  return {
      equals("display_type", "0x70"),
      equals("display_info_zero", "no"),
      equals("efifb_geometry", geometry + "x32"),
      equals("efifb_line_bytes", line_bytes),
      equals("efifb_size", size),
      equals("efifb_layout", "8:16,8:8,8:0,8:24"),
      equals("efifb_caps", "0x1"),
      equals("efifb_pages", "1"),
      equals("efifb_pci_id", "0x1234:0x1111"),
      equals("efifb_in_pci_bar", "yes"),
      equals("efifb_hw_mode", geometry + "x32"),
      equals("efifb_matches_hw", "yes"),
      equals("efifb_draw", "ok"),
  };
}

std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> a = efi_machine;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

}  // namespace

std::vector<scenario> efi_rng_gop_scenarios() {
  return {
      {
          // The firmware's generator behind virtio-rng: 32 fresh bytes in a table of their own,
          // new on every boot.
          .name = "efi_rng_seed_table_virtio",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = with({"-device", "virtio-rng-pci", "-vga", "none"}),
          .expected = efi_stub_boot("EL64", {
              equals("efi_seed_table", "found"),
              equals("efi_seed_len", "32"),
              equals("efi_seed_nonzero", "yes"),
          }),
          .time_limit_s = 100,
          .efi = {.boots = 2, .distinct_values = {"efi_seed_bytes"}},
      },
      {
          // No request: the firmware's own mode, described as it stands.
          .name = "efi_gop_std_vga_current_mode",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "probe.token=gop-current",
          .qemu_args = with({"-vga", "std"}),
          .expected = efi_stub_boot("EL64", std_vga_mode("1280x800", "5120", "4096000")),
          .time_limit_s = 100,
      },
      {
          .name = "efi_gop_resolution_1024x768",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "video=efifb:1024x768",
          .qemu_args = with({"-vga", "std"}),
          .expected = efi_stub_boot("EL64", std_vga_mode("1024x768", "4096", "3145728")),
          .time_limit_s = 100,
      },
      {
          // Mode 0x16 of the adapter's list (see the list scenario) is 1920x1080.
          .name = "efi_gop_mode_number_hex",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "video=efifb:mode=0x16",
          .qemu_args = with({"-vga", "std"}),
          .expected = efi_stub_boot("EL64", std_vga_mode("1920x1080", "7680", "8294400")),
          .time_limit_s = 100,
      },
      {
          // The largest area is 2048x2048, not the widest mode (2560x1600) nor the last one.
          .name = "efi_gop_auto_largest_area",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "video=efifb:auto",
          .qemu_args = with({"-vga", "std"}),
          .expected = efi_stub_boot("EL64", std_vga_mode("2048x2048", "8192", "16777216")),
          .time_limit_s = 100,
      },
      {
          // A mode past the end of the list: the error, and the current mode stays.
          .name = "efi_gop_invalid_mode_keeps_current",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "video=efifb:mode=30",
          .qemu_args = with({"-vga", "std"}),
          .expected = efi_stub_boot("EL64", std_vga_mode("1280x800", "5120", "4096000")),
          .time_limit_s = 100,
          .serial_contains = {"EFI stub: ERROR: Requested mode is invalid\r\n"},
      },
      {
          // The list on the console, then the wait for a key that never comes, then the boot
          // goes on in the current mode.
          .name = "efi_gop_list_waits_then_boots",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "video=efifb:list",
          .qemu_args = with({"-vga", "std"}),
          .expected = efi_stub_boot("EL64", std_vga_mode("1280x800", "5120", "4096000")),
          .time_limit_s = 110,
          .serial_contains = {"Available graphics modes are 0-29\r\n"
                              "  * = current mode\r\n"
                              "  - = unusable mode\r\n"
                              "Mode   0 * : Resolution 1280x800-bgr\r\n"
                              "Mode   1   : Resolution 640x480-bgr\r\n",
                              "Mode  22   : Resolution 1920x1080-bgr\r\n",
                              "Mode  27   : Resolution 2048x2048-bgr\r\n",
                              "Mode  29   : Resolution 2560x1600-bgr\r\n"
                              "\r\nPress any key to continue (or wait 10 seconds)\r\n"},
          .gaps = {{"Press any key to continue (or wait 10 seconds)", "probe-report-begin", 10}},
      },
      {
          // No display adapter: no graphics output, and display_info stays empty.
          .name = "efi_gop_no_display_info_empty",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "probe.token=gop-none",
          .qemu_args = with({"-vga", "none"}),
          .expected = efi_stub_boot("EL64", {equals("display_type", "0x0"),
                                     equals("display_info_zero", "yes")}),
          .time_limit_s = 100,
      },
      {
          // The whole flow under 32-bit firmware, every call through the thunk: systemd-boot
          // IA32's .compat entry, the generator's seed and placement bytes, and a mode change
          // of the graphics output found through a 4-byte handle buffer.
          .name = "ovmf32_gop_mode_and_seed",
          .loader = loader_kind::ovmf32_systemd_boot,
          .cmdline = "video=efifb:1024x768 probe.token=ovmf32-flow-4b7e",
          .qemu_args = with({"-vga", "std", "-device", "virtio-rng-pci"}),
          .expected = efi_stub_boot("EL32", std_vga_mode("1024x768", "4096", "3145728") +
                                      std::vector<expectation>{
                                          equals("cmdline", "video=efifb:1024x768 probe.token=ovmf32-flow-4b7e"),
                                          equals("efi_seed_table", "found"),
                                          equals("efi_seed_len", "32"),
                                          equals("efi_seed_nonzero", "yes"),
                                      }),
          .time_limit_s = 110,
      },
      {
          // The mode list, then the wait for a key through 32-bit events and timers (an event
          // array of 4-byte entries), then the boot in the current mode.
          .name = "ovmf32_gop_list_waits_then_boots",
          .loader = loader_kind::ovmf32_systemd_boot,
          .cmdline = "video=efifb:list",
          .qemu_args = with({"-vga", "std"}),
          .expected = efi_stub_boot("EL32", std_vga_mode("1280x800", "5120", "4096000")),
          .time_limit_s = 110,
          .serial_contains = {"Mode   0 * : Resolution 1280x800-bgr\r\n",
                              "\r\nPress any key to continue (or wait 10 seconds)\r\n"},
          .gaps = {{"Press any key to continue (or wait 10 seconds)", "probe-report-begin", 10}},
      },
      {
          // No generator: no table, and the boot goes on.
          .name = "efi_rng_absent_no_seed_table",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = with({"-vga", "none"}),
          .expected = efi_stub_boot("EL64", {equals("efi_seed_table", "none")}),
          .time_limit_s = 100,
      },
  };
}

}  // namespace ki::boot
