#pragma once
// Instructions of encrypted guests (VMGEXIT, PVALIDATE, RMPADJUST), of trust domains (TDCALL)
// and XGETBV. Older assemblers lack some of them, so the bare forms are emitted as bytes.
#include "image/format/types.h"

// The registers TDCALL takes and hands back (RAX is the leaf in, the status out).
struct tdcall_regs {
  u64 rax, rcx, r10, r11, r12, r13, r14, r15;
};

extern "C" {
// Exits to the hypervisor; the request and reply travel in the GHCB MSR.
void arch_vmgexit();
// Validates or rescinds one page; returns EAX, and *unchanged = the carry flag.
u32 arch_pvalidate(u64 address, bool page_2m, bool validate, bool* unchanged);
// Sets the permissions of a lower VMPL on one page; returns EAX.
u32 arch_rmpadjust(u64 address, bool page_2m, u64 attributes);
// TDCALL with the given registers; with enable_interrupts, STI right before it. The
// registers come back as the TDX module left them.
void arch_tdcall(tdcall_regs* regs, bool enable_interrupts);
u64 arch_xgetbv(u32 index);
}
