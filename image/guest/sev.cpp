#include "image/guest/sev.h"

// Encrypted guests are not supported yet: the image runs as if no SEV feature were active,
// which is what a processor without SEV reports.

extern "C" {

[[gnu::section(".data.sev")]] u64 sev_status_bits = 0;
[[gnu::section(".data.sev")]] u64 mem_encrypt_mask = 0;

void sev_guest_setup(boot_param_block*) {}

u64 sev_ident_map_extras(u64 new_top_table) { return new_top_table; }

void snp_unhandled_features_stop() {}

}  // extern "C"
