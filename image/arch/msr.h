/*
 * Declares 64-bit reads and writes of a register chosen by number.
 */
#pragma once
// Model-specific registers.
#include "image/format/types.h"

extern "C" {
u64 arch_rdmsr(u32 msr);
void arch_wrmsr(u32 msr, u64 value);
}
