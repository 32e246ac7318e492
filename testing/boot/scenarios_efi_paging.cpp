// The paging depth a UEFI boot enters the kernel with. OVMF's -kernel starts the PE entry, so
// the stub (not the decompressor) chooses and switches the depth; OVMF itself runs on 4-level
// tables of its own, in boot-services data.
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

constexpr const char* efi_loader_data = "2";
constexpr const char* efi_boot_services_data = "4";

std::vector<expectation> stub_depth(const char* levels, std::vector<expectation> more) {
  return sound_boot(std::vector<expectation>{
                        equals("efi_signature", "EL64"),
                        equals("efi_system_table_valid", "yes"),
                        equals("efi_e820_consistent", "yes"),
                        // The stub's own copy of the map: it ran and left boot services itself.
                        equals("efi_stub_memmap_table", "yes"),
                        equals("efi_kernel_memory_type", "1"),
                        equals("paging_levels", levels),
                        equals("handed_walk_levels", levels),
                        equals("handed_map_text", "ok"),
                        equals("handed_map_data", "ok"),
                    } +
                    more);
}

// No switch: the kernel runs on the firmware's own tables.
std::vector<expectation> firmware_tables() {
  return {equals("handed_top_efi_type", efi_boot_services_data),
          equals("handed_top_present_entries", "2")};
}

const std::vector<std::string> la57_machine = {"-m", "512M", "-cpu", "max"};

}  // namespace

std::vector<scenario> efi_paging_scenarios() {
  return {
      {
          // Switched up after ExitBootServices: the top table is the second page of the
          // stub's area below 4 GiB, with the firmware's 4-level table as its one entry.
          .name = "ovmf_la57_switched_up_to_5level",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr",
          .qemu_args = la57_machine,
          .expected = stub_depth("5", {equals("handed_top_efi_type", efi_loader_data),
                                       equals("handed_top_present_entries", "1"),
                                       at_most("handed_cr3", "0xfffff000")}),
          .time_limit_s = 100,
      },
      {
          .name = "ovmf_la57_no5lvl_stays_4level",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr no5lvl",
          .qemu_args = la57_machine,
          .expected = stub_depth("4", firmware_tables()),
          .time_limit_s = 100,
      },
      {
          .name = "ovmf_qemu64_stays_4level",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "512M", "-cpu", "qemu64"},
          .expected = stub_depth("4", firmware_tables()),
          .time_limit_s = 100,
      },
  };
}

}  // namespace ki::boot
