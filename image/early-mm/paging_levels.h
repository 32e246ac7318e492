#pragma once
// The paging depth the decompressor runs on and hands over.
#include "image/format/types.h"

struct boot_param_block;

extern "C" {

// Written before the image copies itself, so they live in the copied initialised data.
extern u32 paging_5level_active;
extern u32 top_level_shift;
extern u32 pml4_table_entries;

void select_paging_levels(boot_param_block* block, u64 final_top_page);

}  // extern "C"
