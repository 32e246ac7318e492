/* An address taken as an immediate: an absolute relocation. */
	.text
	.globl take_address
take_address:
	movl $precopy_value, %eax
	ret
	.section .note.GNU-stack, "", @progbits
