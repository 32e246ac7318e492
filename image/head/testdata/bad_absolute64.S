/* A table of code addresses filled at link time: an absolute relocation. */
	.data
	.globl handler_table
handler_table:
	.quad head_entry64
	.section .note.GNU-stack, "", @progbits
