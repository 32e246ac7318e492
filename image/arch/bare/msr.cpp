/*
 * Moves 64-bit MSR values through edx:eax, high half in edx, low half in eax.
 */
#include "image/arch/msr.h"

extern "C" {
u64 arch_rdmsr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (u64(hi) << 32) | lo;
}
void arch_wrmsr(u32 msr, u64 value) {
  asm volatile("wrmsr" ::"c"(msr), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}
}
