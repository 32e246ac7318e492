#pragma once
// The paging depth the decompressor runs on and hands over, and the switch between depths.
#include "image/format/types.h"

struct boot_param_block;

inline constexpr u64 trampoline_area_bytes = 0x2000;
inline constexpr u64 trampoline_copy_bytes = 0xA0;

extern "C" {

// Written before the image copies itself, so they live in the copied initialised data.
extern u32 paging_5level_active;
extern u32 top_level_shift;
extern u32 pml4_table_entries;

// The low-memory area of the last switch, and what it held before.
extern u64 trampoline_area;
extern u8 trampoline_backup[trampoline_area_bytes];

// The switch code (image/head/paging_toggle.S) and the offset of the u32 a copy must patch.
extern const u8 paging_toggle_trampoline[];
extern const u16 trampoline_patch_offset;

void select_paging_levels(boot_param_block* block, u64 final_top_page);

}  // extern "C"

// Page-aligned start of 8 KiB of low RAM below the BIOS's reserved memory for the switch.
u64 choose_trampoline_area(const boot_param_block* block);
