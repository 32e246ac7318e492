#pragma once
// Processor instructions without a mode of their own: CPUID, the RFLAGS.ID test, HLT, PAUSE,
// RDRAND, RDTSC.
#include "image/format/types.h"

struct cpuid_regs {
  u32 eax, ebx, ecx, edx;
};

extern "C" {
cpuid_regs arch_cpuid(u32 leaf, u32 subleaf);
// True when bit 21 of RFLAGS can be flipped, i.e. the processor has CPUID. RFLAGS is restored.
bool arch_eflags_id_toggles();
void arch_halt();
void arch_pause();
// One 64-bit RDRAND: true (carry set) with *value filled, false when no value was ready.
bool arch_rdrand64(u64* value);
// The time-stamp counter, EDX:EAX.
u64 arch_rdtsc();
}
