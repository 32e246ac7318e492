#pragma once
// AMD SEV guest state and set-up, as the rest of the image sees it.
#include "image/format/types.h"

struct boot_param_block;

inline constexpr u64 sev_status_sev = 1ull << 0;
inline constexpr u64 sev_status_es = 1ull << 1;
inline constexpr u64 sev_status_snp = 1ull << 2;

extern "C" {

// Set before the image copies itself, so both live in the copied initialised data.
extern u64 sev_status_bits;
extern u64 mem_encrypt_mask;

void sev_guest_setup(boot_param_block* block);
u64 sev_ident_map_extras(u64 new_top_table);
void snp_unhandled_features_stop();

}  // extern "C"
