/* A global the code before the self-copy writes, left in zero-initialised memory. */
	.bss
	.globl sev_status_bits
sev_status_bits:
	.quad 0
	.section .note.GNU-stack, "", @progbits
