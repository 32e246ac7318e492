/*
 * firmware_call32(u32 function, u64 a0..a7) -> the callee's EAX, zero-extended (the call layer
 * widens it to a 64-bit status). Calls a 32-bit firmware function in 32-bit protected mode
 * without paging, with the firmware's descriptor tables and segments, and comes back to long
 * mode on the stub's own tables. Must run below 4 GiB, code and stack.
 *
 * Leaving long mode through compatibility mode leaves the upper halves of every register and
 * all of R8-R15 undefined on the way back: every callee-saved register of the 64-bit caller is
 * kept on the stack, and the stack pointer is rebuilt from its low half.
 */
#include "image/efi-stub/mixed_mode.h"

#define MSR_EFER 0xC0000080
#define EFER_LME_BIT 8
#define CR0_PG_BIT 31
#define CR4_PAE 0x20
#define STUB_CODE64 0x10

/* The 64-byte area: eight u32 argument slots (the callee's frame), then the stub's tables. */
#define AREA_SIZE 64
#define AREA_GDTR 32
#define AREA_SAVED_RSP 44
#define AREA_IDTR 48

	.section .text.firmware_call32, "ax"
	.code64
	.globl firmware_call32
	.type firmware_call32, @function
firmware_call32:
	pushq %rbp
	movq %rsp, %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movl %ds, %eax
	pushq %rax
	movl %es, %eax
	pushq %rax
	movl %ss, %eax
	pushq %rax

	movq %rsp, %rax
	subq $AREA_SIZE, %rsp
	andq $-16, %rsp
	movl %eax, AREA_SAVED_RSP(%rsp)

	movl %esi, 0(%rsp)
	movl %edx, 4(%rsp)
	movl %ecx, 8(%rsp)
	movl %r8d, 12(%rsp)
	movl %r9d, 16(%rsp)
	movl 16(%rbp), %eax
	movl %eax, 20(%rsp)
	movl 24(%rbp), %eax
	movl %eax, 24(%rsp)
	movl 32(%rbp), %eax
	movl %eax, 28(%rsp)

	sgdt AREA_GDTR(%rsp)
	sidt AREA_IDTR(%rsp)
	lidt (mixed_mode_state + MMS_FW_IDTR)(%rip)
	lgdt (mixed_mode_state + MMS_FW_GDTR)(%rip)

	/* Carried into 32-bit mode: edi the callee, edx the data selector, esi the way back. */
	movzwl (mixed_mode_state + MMS_FW_DS)(%rip), %edx
	leaq 3f(%rip), %rsi
	movzwl (mixed_mode_state + MMS_FW_CS)(%rip), %eax
	pushq %rax
	leaq 2f(%rip), %rax
	pushq %rax
	lretq

	.code32
2:	movl %edx, %ds
	movl %edx, %es
	movl %edx, %fs
	movl %edx, %gs
	movl %edx, %ss
	/* Flush the TLB, then leave paging and long mode. */
	movl %cr3, %eax
	movl %eax, %cr3
	movl %cr0, %eax
	btrl $CR0_PG_BIT, %eax
	movl %eax, %cr0
	movl $MSR_EFER, %ecx
	rdmsr
	btrl $EFER_LME_BIT, %eax
	wrmsr

	call *%edi
	movl %eax, %ebx

	/* No interrupt may find the firmware's table in long mode, or the stub's here. */
	cli
	lidt AREA_IDTR(%esp)
	lgdt AREA_GDTR(%esp)
	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4
	movl %cr3, %eax
	movl %eax, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	pushl $STUB_CODE64
	pushl %esi
	movl %cr0, %eax
	btsl $CR0_PG_BIT, %eax
	movl %eax, %cr0
	lret

	.code64
3:	movl %esp, %esp
	movl %ebx, %eax
	movl AREA_SAVED_RSP(%rsp), %ecx
	movq %rcx, %rsp
	popq %rcx
	movl %ecx, %ss
	popq %rcx
	movl %ecx, %es
	popq %rcx
	movl %ecx, %ds
	xorl %ecx, %ecx
	movl %ecx, %fs
	movl %ecx, %gs
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size firmware_call32, . - firmware_call32

	.section .note.GNU-stack, "", @progbits
