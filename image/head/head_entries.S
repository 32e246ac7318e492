/*
 * The two fixed entries of the protected-mode part and the short copy routine that must lie
 * below the packed kernel: the backward self-copy overwrites the source from its top down, so
 * the code doing the copy has to sit at the lowest offsets of the part.
 */
#include "image/head/layout.h"

	.section .head.entry, "ax"

	.code32
	.globl head_entry32
	.type head_entry32, @function
head_entry32:
	cld
	cli
	/* No stack yet: borrow the block's one-word scratch slot for the call. */
	leal BLOCK_SELF_LOCATE_STACK_TOP(%esi), %esp
	call 1f
1:	popl %ebp
	subl $(1b - head_entry32), %ebp
	jmp head32_body
	.size head_entry32, . - head_entry32

	/*
	 * rsi, rdi: last source and destination word; rcx: words to copy; rdx: the copy's
	 * head_gdtr64 (its base already names the copy's head_gdt); rax: where to continue.
	 */
	.code64
	.balign 16
	.globl head_copy_and_jump
	.type head_copy_and_jump, @function
head_copy_and_jump:
	std
	rep movsq
	cld
	lgdt (%rdx)
	jmp *%rax
	.size head_copy_and_jump, . - head_copy_and_jump

	.org 0x200, 0xCC
	.globl head_entry64
	.type head_entry64, @function
head_entry64:
	cld
	cli
	jmp head64_body
	.size head_entry64, . - head_entry64

	.org 0x2CC, 0xCC
