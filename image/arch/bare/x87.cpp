/*
 * Resets the x87 unit and stores its status and control words.
 */
#include "image/arch/x87.h"

extern "C" {
void arch_fninit() { asm volatile("fninit" ::: "memory"); }
u16 arch_fnstsw(u16 scratch) {
  // The read-write operand keeps the caller's scratch value if no FPU performs the store.
  asm volatile("fnstsw %0" : "+m"(scratch));
  return scratch;
}
u16 arch_fnstcw(u16 scratch) {
  asm volatile("fnstcw %0" : "+m"(scratch));
  return scratch;
}
}
