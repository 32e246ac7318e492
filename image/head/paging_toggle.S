/*
 * Paging-level switch: leaves 64-bit mode for 32-bit compatibility code, turns paging off,
 * loads the new top-level table, flips CR4.LA57 and turns paging back on. Never run in place:
 * a copy below 4 GiB is made, the copy's address added to the far jump's offset, and the copy
 * called with the new table's address in rdi. Callee-saved registers and the whole stack
 * pointer survive; the 32-bit part uses no stack. The offsets are fixed (pm.ld checks them):
 * copiers rely on them.
 */
	.section .text.head.paging_toggle, "ax"
	.code64
	.globl paging_toggle_trampoline
	.type paging_toggle_trampoline, @function
paging_toggle_trampoline:
	pushq %r15
	pushq %r14
	pushq %r13
	pushq %r12
	pushq %rbp
	pushq %rbx
	movq %rsp, %rbx
	shrq $32, %rbx			/* compatibility mode keeps only esp */
	pushq $0x08			/* the 32-bit code segment */
	leaq paging_toggle_32(%rip), %rax
	pushq %rax
	lretq

	.globl paging_toggle_epilogue
paging_toggle_epilogue:
	shlq $32, %rbx
	orq %rbx, %rsp
	popq %rbx
	popq %rbp
	popq %r12
	popq %r13
	popq %r14
	popq %r15
	ret

	.code32
	.globl paging_toggle_32
paging_toggle_32:
	/* Long mode needs LME; it is set already, and writing the MSR may trap in a guest. */
	movl $0xC0000080, %ecx
	rdmsr
	btsl $8, %eax
	jc 1f
	wrmsr
1:
	/* PCIDE set makes clearing PG fault. */
	movl %cr4, %eax
	btrl $17, %eax
	movl %eax, %cr4
	movl %cr0, %edx
	leal (%edx, %edx), %ebp		/* bit 31 (PG) shifted out ... */
	shrl %ebp			/* ... and a zero shifted in */
	movl %ebp, %cr0			/* paging off: long mode ends */
	movl %edi, %cr3
	xorb $0x10, %ah			/* LA57 is bit 4 of ah */
	movl %eax, %cr4
	movl %edx, %cr0			/* paging on: long mode at the other depth */
	.byte 0xEA			/* far jump to the epilogue, 64-bit code segment */
	.globl paging_toggle_patch_field
paging_toggle_patch_field:
	.long paging_toggle_epilogue - paging_toggle_trampoline
	.word 0x10
	.globl trampoline_patch_offset
trampoline_patch_offset:
	.word paging_toggle_patch_field - paging_toggle_trampoline
	.size paging_toggle_trampoline, . - paging_toggle_trampoline

	.section .note.GNU-stack, "", @progbits
