/* An address read through the GOT in a form the linker cannot turn into a lea. */
	.text
	.globl through_got
through_got:
	addq precopy_value@GOTPCREL(%rip), %rax
	ret
	.section .note.GNU-stack, "", @progbits
