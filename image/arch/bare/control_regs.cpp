/*
 * Reads and writes CR0, which faults outside ring 0.
 */
#include "image/arch/control_regs.h"

extern "C" {
u64 arch_read_cr0() {
  u64 v;
  asm volatile("movq %%cr0, %0" : "=r"(v));
  return v;
}
void arch_write_cr0(u64 value) { asm volatile("movq %0, %%cr0" ::"r"(value) : "memory"); }
}
