#pragma once
// The paging depth the kernel is entered with on the UEFI path: 5 levels where the processor
// has them, 4 with "no5lvl". The firmware's depth can only be changed with paging off, so a
// copy of the switch code is prepared below 4 GiB while boot services last and run after them.
#include "image/efi-stub/efi.h"

inline constexpr u64 stub_trampoline_bytes = 0x2000;

extern "C" {
// The 8 KiB area below 4 GiB, or 0 when no switch can happen: the code's copy, then the
// temporary top-level table.
extern u64 stub_trampoline;

// Prepares the copy on 64-bit firmware and a processor with LA57. Only the allocation fails.
efi_status efi_setup_5level_paging();
// Switches to the wanted depth, after ExitBootServices and just before the kernel.
void apply_paging_level_switch();
}
