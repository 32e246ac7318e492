/* head_entry64 sixteen bytes early: pm.ld must refuse the link. */
	.section .head.entry, "ax"
	.globl head_entry32
head_entry32:
	hlt
	.org 0x1F0
	.globl head_entry64
head_entry64:
	leaq precopy_value(%rip), %rax
	call helper
	hlt
	.org 0x2CC
	.globl packed_length_abs
	.set packed_length_abs, 0
	.text
helper:
	ret
	.data
	.globl precopy_value
precopy_value:
	.quad 0
	.section .note.GNU-stack, "", @progbits
