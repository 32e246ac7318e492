#pragma once
// Services of the stub that the main flow calls and that stand, for now, in a minimal form:
// each says "not available" in the way its caller takes as "go on without it". Each can be
// replaced by its full form without touching the main flow.
#include "image/efi-stub/efi.h"
#include "image/format/param_block.h"

extern "C" {
u64 query_sev_status();
u64 snp_unhandled_features(u64 sev_status);
efi_status efi_setup_5level_paging();
void apply_paging_level_switch();
efi_status make_range_executable(u64 base, u64 size);
}
