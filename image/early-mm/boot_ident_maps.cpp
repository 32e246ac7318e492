#include "image/early-mm/boot_ident_maps.h"

#include "image/arch/system_regs.h"
#include "image/decompressor/console.h"
#include "image/early-mm/idt.h"
#include "image/format/param_block.h"
#include "image/guest/sev.h"

// Until maps are built on demand, the decompressor runs on the tables it was entered with:
// the head's 4 GiB identity map after head_entry32, or the 64-bit loader's map, which must
// cover the image, the block, the command line and the output area. A page fault is
// therefore always a fault the image cannot serve.

extern "C" {

void setup_boot_ident_maps(boot_param_block* block) {
  param_block_ptr = block;
  sev_ident_map_extras(arch_read_cr3());
  snp_unhandled_features_stop();
}

void page_fault_on_demand(exception_frame* frame, u64 error_code) {
  page_fault_fatal_report("Unexpected page-fault:", error_code, arch_read_cr2(), frame->rip);
}

void page_fault_fatal_report(const char* message, u64 error_code, u64 address, u64 rip) {
  console_write(message);
  console_write("\nError Code: ");
  console_write_hex64(error_code);
  console_write("\nCR2: 0x");
  console_write_hex64(address);
  console_write("\nRIP relative to _head: 0x");
  console_write_hex64(rip - reinterpret_cast<u64>(_head));
  console_write("\n");
  fatal_error("Stopping.\n");
}

}  // extern "C"
