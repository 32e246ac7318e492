/*
 * The handover entries a loader finds through handoff_entry_offset: the 32-bit one there, the
 * 64-bit one 0x200 bytes after it. Both are position-independent.
 */
	.section .text.efi_handoff, "ax"
	.balign 16

	/* 32-bit firmware is not served yet: decline, in that firmware's width. */
	.code32
	.globl efi_handoff_entry32
	.type efi_handoff_entry32, @function
efi_handoff_entry32:
	movl $0x80000003, %eax
	ret
	.size efi_handoff_entry32, . - efi_handoff_entry32

	.org 0x200, 0xCC
	/* rdi: image handle, rsi: system table, rdx: the loader's boot parameter block. */
	.code64
	.globl efi_handoff_entry64
	.type efi_handoff_entry64, @function
efi_handoff_entry64:
	cld
	/* The loader's stack alignment is unknown; the call below needs the ABI's. */
	andq $-16, %rsp
	pushq %rdx
	pushq %rsi
	pushq %rdi
	subq $8, %rsp
	call stub_clear_zero_memory
	addq $8, %rsp
	popq %rdi
	popq %rsi
	popq %rdx
	call efi_stub_entry
1:	hlt
	jmp 1b
	.size efi_handoff_entry64, . - efi_handoff_entry64

	.section .note.GNU-stack, "", @progbits
