/*
 * Runs the 32-bit gate writer on the host: a 64-bit process can execute 32-bit code through
 * the compatibility-mode code segment the host provides (selector 0x23), in memory below 4 GiB.
 *
 * void run_gate32(u32 low, u32 handler, u32 vector, u32 table)
 * low: 16 KiB of executable memory below 4 GiB; run32_blob is copied to its start and the
 * code of idt_gate_32bit to low + 0x100 by the caller; its stack is low + 0x4000.
 */
	.text
	.code64
	.globl run_gate32
	.type run_gate32, @function
run_gate32:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movl %edi, %ebx
	movq %rsp, 0x200(%rbx)		/* where back64 finds the way home */
	leaq 1f(%rip), %r8
	movq %r8, 0x208(%rbx)
	movl %esi, %eax			/* idt_gate_32bit: eax handler, edx vector, ecx table */
	leal 0x4000(%rbx), %esp
	pushq $0x23
	pushq %rbx
	lretq
1:	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size run_gate32, . - run_gate32

	.section .rodata
	.globl run32_blob, run32_blob_end
run32_blob:
	.code32
	movw %ss, %si			/* the host's flat data segment: DS is null in 64-bit mode */
	movw %si, %ds
	movw %si, %es
	leal 0x100(%ebx), %esi
	call *%esi
	pushl $0x33
	leal (back64 - run32_blob)(%ebx), %esi
	pushl %esi
	lret
	.code64
back64:
	xorl %esi, %esi
	movw %si, %ds
	movw %si, %es
	movl %ebx, %ebx
	movq 0x200(%rbx), %rsp
	jmpq *0x208(%rbx)
run32_blob_end:

	.section .note.GNU-stack, "", @progbits
