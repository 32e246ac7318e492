/*
 * Gives access to the paging registers, descriptor table loads and the interrupt flag.
 */
#include "image/arch/system_regs.h"

extern "C" {
u64 arch_read_cr2() {
  u64 v;
  asm volatile("movq %%cr2, %0" : "=r"(v));
  return v;
}
u64 arch_read_cr3() {
  u64 v;
  asm volatile("movq %%cr3, %0" : "=r"(v));
  return v;
}
u64 arch_read_cr4() {
  u64 v;
  asm volatile("movq %%cr4, %0" : "=r"(v));
  return v;
}
void arch_write_cr3(u64 value) { asm volatile("movq %0, %%cr3" ::"r"(value) : "memory"); }
// Calls the code at this address with top_table as its argument; that code must return normally.
void arch_run_paging_toggle(u64 code, u64 top_table) {
  reinterpret_cast<void (*)(u64)>(code)(top_table);
}
// The pointer is to the limit and base record, not to the table itself.
void arch_load_idt(const void* pointer) { asm volatile("lidt (%0)" ::"r"(pointer) : "memory"); }
// Segment registers keep their cached descriptors until they are reloaded.
void arch_load_gdt(const void* pointer) { asm volatile("lgdt (%0)" ::"r"(pointer) : "memory"); }
void arch_disable_interrupts() { asm volatile("cli" ::: "memory"); }
}
