/*
 * The handover entries a loader finds through handoff_entry_offset: the 32-bit one there, the
 * 64-bit one 0x200 bytes after it. Both are position-independent.
 */
#include "image/efi-stub/mixed_mode.h"

	.section .text.efi_handoff, "ax"
	.balign 16

	/*
	 * UEFI IA-32 convention: image handle, system table and the loader's block on the stack
	 * after a return address that is never used.
	 */
	.code32
	.globl efi_handoff_entry32
	.type efi_handoff_entry32, @function
efi_handoff_entry32:
	cld
	/* A loader need not have cleared the stub's zero-initialised memory. */
	call 1f
1:	popl %ebx
	leal (_bss_start - 1b)(%ebx), %edi
	leal (_bss_end - 1b)(%ebx), %ecx
	subl %edi, %ecx
	xorl %eax, %eax
	rep stosb
	popl %eax
	popl %ecx
	popl %edx
	popl %eax
	movl %eax, (mixed_mode_state + MMS_HANDOVER_BLOCK - 1b)(%ebx)
	jmp mixed_mode_common32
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
