/*
 * Host-side stand-in for the processor's exception delivery: builds the interrupt frame a
 * 64-bit exception pushes (ss, rsp, rflags, cs, rip, and the error code when the vector has
 * one), loads known values into every general register and enters the stub. The frame's
 * rip is a two-byte instruction; resuming there counts in stub_resumed_at_rip, resuming two
 * bytes further on does not.
 *
 * u64 stub_trigger(void (*stub)(), u64 error_code, u64 has_error_code, u64 regs_out[15])
 * Fills regs_out with the registers as the interrupted code saw them on resuming, in
 * exception_frame order (r15 first), and returns the interrupted instruction's address.
 */
	.text
	.globl stub_trigger
	.type stub_trigger, @function
stub_trigger:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rcx			/* regs_out */
	movq %rdi, %rax			/* stub */
	movq %rsp, %r11			/* the interrupted code's stack pointer */
	xorl %edi, %edi
	movw %ss, %di
	pushq %rdi
	pushq %r11
	pushfq
	movw %cs, %di
	pushq %rdi
	leaq interrupted(%rip), %rdi
	pushq %rdi
	testq %rdx, %rdx
	jz 1f
	pushq %rsi
1:	movq %rax, %r11
	movabsq $0x1111111111111111, %rax
	movabsq $0x2222222222222222, %rbx
	movabsq $0x3333333333333333, %rcx
	movabsq $0x4444444444444444, %rdx
	movabsq $0x5555555555555555, %rsi
	movabsq $0x6666666666666666, %rdi
	movabsq $0x7777777777777777, %rbp
	movabsq $0x8888888888888888, %r8
	movabsq $0x9999999999999999, %r9
	movabsq $0xAAAAAAAAAAAAAAAA, %r10
	movabsq $0xCCCCCCCCCCCCCCCC, %r12
	movabsq $0xDDDDDDDDDDDDDDDD, %r13
	movabsq $0xEEEEEEEEEEEEEEEE, %r14
	movabsq $0xFFFFFFFFFFFFFFFF, %r15
	pushq %r11
	movabsq $0xBBBBBBBBBBBBBBBB, %r11
	ret				/* into the stub, with the frame right above */
interrupted:
	jmp 2f				/* two bytes */
	jmp resumed			/* two bytes further on */
2:	incq stub_resumed_at_rip(%rip)
	jmp resumed
resumed:
	pushq %r11
	movq 8(%rsp), %r11		/* regs_out */
	movq %r15, 0*8(%r11)
	movq %r14, 1*8(%r11)
	movq %r13, 2*8(%r11)
	movq %r12, 3*8(%r11)
	movq %rbp, 4*8(%r11)
	movq %rbx, 5*8(%r11)
	popq 6*8(%r11)			/* r11 */
	movq %r10, 7*8(%r11)
	movq %r9, 8*8(%r11)
	movq %r8, 9*8(%r11)
	movq %rax, 10*8(%r11)
	movq %rcx, 11*8(%r11)
	movq %rdx, 12*8(%r11)
	movq %rsi, 13*8(%r11)
	movq %rdi, 14*8(%r11)
	popq %rcx
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	leaq interrupted(%rip), %rax
	ret
	.size stub_trigger, . - stub_trigger

	.data
	.globl stub_resumed_at_rip
stub_resumed_at_rip:
	.quad 0
	.section .note.GNU-stack, "", @progbits
