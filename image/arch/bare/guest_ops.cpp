/*
 * Issues confidential-guest instructions for SEV-SNP and TDX, plus xgetbv, as raw opcode bytes, so
 * the assembler need not know their mnemonics. Results come back through rax, the carry flag or
 * the caller's register block.
 */
#include "image/arch/guest_ops.h"

extern "C" {

void arch_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "memory"); }

// Carry reports that the page already had the requested validation state, so a zero return code
// alone does not prove that anything changed.
u32 arch_pvalidate(u64 address, bool page_2m, bool validate, bool* unchanged) {
  u32 rc;
  bool carry;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "=a"(rc), "=@ccc"(carry)
               : "a"(address), "c"(u64(page_2m)), "d"(u64(validate))
               : "memory");
  *unchanged = carry;
  return rc;
}

u32 arch_rmpadjust(u64 address, bool page_2m, u64 attributes) {
  u32 rc;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "=a"(rc)
               : "a"(address), "c"(u64(page_2m)), "d"(attributes)
               : "memory");
  return rc;
}

void arch_tdcall(tdcall_regs* regs, bool enable_interrupts) {
  // Constraint letters cannot name r10 to r15, so register variables pin the values there.
  register u64 r10 asm("r10") = regs->r10;
  register u64 r11 asm("r11") = regs->r11;
  register u64 r12 asm("r12") = regs->r12;
  register u64 r13 asm("r13") = regs->r13;
  register u64 r14 asm("r14") = regs->r14;
  register u64 r15 asm("r15") = regs->r15;
  u64 rax = regs->rax, rcx = regs->rcx;
  // Interrupts stay blocked for one instruction after sti, so none can arrive between it and
  // tdcall and be handled before a halt request. Nothing may be placed between the two.
  if (enable_interrupts)
    asm volatile("sti\n\t.byte 0x66, 0x0f, 0x01, 0xcc"
                 : "+a"(rax), "+c"(rcx), "+r"(r10), "+r"(r11), "+r"(r12), "+r"(r13), "+r"(r14),
                   "+r"(r15)
                 :
                 : "rdx", "rbx", "rsi", "rdi", "r8", "r9", "memory");
  else
    asm volatile(".byte 0x66, 0x0f, 0x01, 0xcc"
                 : "+a"(rax), "+c"(rcx), "+r"(r10), "+r"(r11), "+r"(r12), "+r"(r13), "+r"(r14),
                   "+r"(r15)
                 :
                 : "rdx", "rbx", "rsi", "rdi", "r8", "r9", "memory");
  // Results overwrite the caller's inputs, so the block must be refilled before another call.
  regs->rax = rax;
  regs->rcx = rcx;
  regs->r10 = r10;
  regs->r11 = r11;
  regs->r12 = r12;
  regs->r13 = r13;
  regs->r14 = r14;
  regs->r15 = r15;
}

u64 arch_xgetbv(u32 index) {
  u32 lo, hi;
  asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(index));
  return u64(hi) << 32 | lo;
}

}  // extern "C"
