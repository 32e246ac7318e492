#include "image/early-mm/boot_ident_maps.h"
#include "image/arch/physmem.h"
#include "image/format/param_block.h"
#include "image/guest/sev.h"

extern "C" {

u64 sev_ident_map_extras(u64 new_top_table) {
  if (sev_status_bits & sev_status_snp) {
    // With no blob recorded there is nothing to map, and address 0 is no blob.
    u64 blob = param_block_ptr ? param_block_ptr->cc_blob_location : 0;
    if (blob) {
      boot_ident_map_range(blob, blob + sizeof(cc_blob));
      const auto* b = reinterpret_cast<const cc_blob*>(arch_phys_ptr(blob, sizeof(cc_blob)));
      boot_ident_map_range(b->cpuid_page_address, b->cpuid_page_address + b->cpuid_page_length);
    }
  }
  return cbit_readback_check64(new_top_table);
}

}  // extern "C"
