#pragma once
// The three x87 instructions the FPU presence probe needs. The store routines write the
// register over a memory word that starts as `scratch`, so an absent FPU leaves it unchanged.
#include "image/format/types.h"

extern "C" {
void arch_fninit();
u16 arch_fnstsw(u16 scratch);
u16 arch_fnstcw(u16 scratch);
}
