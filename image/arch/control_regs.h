/*
 * Declares full-width CR0 access and masks for bits 2 and 3.
 */
#pragma once
// Control registers.
#include "image/format/types.h"

inline constexpr u64 cr0_em = 1ull << 2;
inline constexpr u64 cr0_ts = 1ull << 3;

extern "C" {
u64 arch_read_cr0();
void arch_write_cr0(u64 value);
}
