// UEFI boots under OVMF x64 that check what the EFI stub hands over from the firmware's random
// number generator and its graphics output.
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

// A sound UEFI boot of our stub: the firmware record of the block and a memory map converted
// to the E820 table (GRUB and OVMF's -kernel loader fill neither on their own paths).
std::vector<expectation> efi_stub_boot(std::vector<expectation> more) {
  return sound_boot(std::vector<expectation>{
                        equals("efi_signature", "EL64"),
                        equals("efi_system_table_valid", "yes"),
                        equals("efi_e820_consistent", "yes"),
                    } +
                    more);
}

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

const std::vector<std::string> machine = {"-m", "512M"};

std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> a = machine;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

}  // namespace

std::vector<scenario> efi_rng_gop_scenarios() {
  return {
      {
          // No generator: no table, and the boot goes on.
          .name = "efi_rng_absent_no_seed_table",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = with({"-vga", "none"}),
          .expected = efi_stub_boot({equals("efi_seed_table", "none")}),
          .time_limit_s = 100,
      },
  };
}

}  // namespace ki::boot
