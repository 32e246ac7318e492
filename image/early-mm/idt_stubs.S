/*
 * 64-bit exception entry stubs: they build an exception_frame on the interrupted stack, call
 * handler(frame, error_code) and resume from the (possibly changed) frame. No stack switch and
 * no other state is saved: the image has no vector state and keeps no red zone.
 */
	.section .text.idt_stubs, "ax"
	.code64

.macro ENTRY_STUB name, handler, push_error_code
	.globl \name
	.type \name, @function
\name:
	.if \push_error_code
	pushq $0
	.endif
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, %rdi
	movq 15*8(%rsp), %rsi
	/* The handlers are C, which takes the direction flag clear; the interrupted code may
	 * have set it (the image's backward self-copy), and iretq gives it back. */
	cld
	call \handler
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp
	iretq
	.size \name, . - \name
.endm

	ENTRY_STUB vc_entry_stub_early, vc_handler_early, 0
	ENTRY_STUB vc_entry_stub_ghcb, vc_handler_ghcb, 0
	ENTRY_STUB pf_entry_stub, page_fault_on_demand, 0
	ENTRY_STUB pf_entry_stub_early, page_fault_early_stop, 0
	ENTRY_STUB nmi_entry_stub, nmi_handler_noop, 1

	.section .note.GNU-stack, "", @progbits
