/*
 * Test-only, linked into the fault-hook image variant: fault_resume_check(address) loads every
 * general register with a known value, touches the absent page at address (the page-fault
 * handler maps it and the instruction runs again), and returns 1 when every register and the
 * stack pointer came back unchanged, 0 otherwise.
 */
	.section .text.fault_resume, "ax"
	.code64
	.globl fault_resume_check
	.type fault_resume_check, @function
fault_resume_check:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rdi, resume_address(%rip)
	movq %rsp, resume_rsp(%rip)
	movq known+0x00(%rip), %rax
	movq known+0x08(%rip), %rbx
	movq known+0x10(%rip), %rcx
	movq known+0x18(%rip), %rdx
	movq known+0x20(%rip), %rsi
	movq known+0x28(%rip), %rbp
	movq known+0x30(%rip), %r8
	movq known+0x38(%rip), %r9
	movq known+0x40(%rip), %r10
	movq known+0x48(%rip), %r11
	movq known+0x50(%rip), %r12
	movq known+0x58(%rip), %r13
	movq known+0x60(%rip), %r14
	movq known+0x68(%rip), %r15
	cmpb $0, (%rdi)			/* the fault on purpose */
	cmpq known+0x00(%rip), %rax
	jne 1f
	cmpq known+0x08(%rip), %rbx
	jne 1f
	cmpq known+0x10(%rip), %rcx
	jne 1f
	cmpq known+0x18(%rip), %rdx
	jne 1f
	cmpq known+0x20(%rip), %rsi
	jne 1f
	cmpq known+0x28(%rip), %rbp
	jne 1f
	cmpq known+0x30(%rip), %r8
	jne 1f
	cmpq known+0x38(%rip), %r9
	jne 1f
	cmpq known+0x40(%rip), %r10
	jne 1f
	cmpq known+0x48(%rip), %r11
	jne 1f
	cmpq known+0x50(%rip), %r12
	jne 1f
	cmpq known+0x58(%rip), %r13
	jne 1f
	cmpq known+0x60(%rip), %r14
	jne 1f
	cmpq known+0x68(%rip), %r15
	jne 1f
	cmpq resume_address(%rip), %rdi
	jne 1f
	cmpq resume_rsp(%rip), %rsp
	jne 1f
	movl $1, %eax
	jmp 2f
1:	xorl %eax, %eax
	movq resume_rsp(%rip), %rsp
2:	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size fault_resume_check, . - fault_resume_check

	.section .rodata.fault_resume, "a"
	.balign 8
known:
	.quad 0x0101010101010101, 0x0202020202020202, 0x0303030303030303, 0x0404040404040404
	.quad 0x0505050505050505, 0x0707070707070707, 0x0808080808080808, 0x0909090909090909
	.quad 0x0A0A0A0A0A0A0A0A, 0x0B0B0B0B0B0B0B0B, 0x0C0C0C0C0C0C0C0C, 0x0D0D0D0D0D0D0D0D
	.quad 0x0E0E0E0E0E0E0E0E, 0x0F0F0F0F0F0F0F0F

	.section .data.fault_resume, "aw"
	.balign 8
resume_address: .quad 0
resume_rsp: .quad 0

	.section .note.GNU-stack, "", @progbits
