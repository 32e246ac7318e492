/*
 * Encryption-bit position and the read-back check of the 32-bit entry. This image does not
 * yet support encrypted guests: no position is reported, so the check has nothing to verify.
 */
	.section .text.head.cbit32, "ax"
	.code32

	.globl sev_cbit_position
	.type sev_cbit_position, @function
sev_cbit_position:
	xorl %eax, %eax
	ret
	.size sev_cbit_position, . - sev_cbit_position

	.globl cbit_readback_check32
	.type cbit_readback_check32, @function
cbit_readback_check32:
	ret
	.size cbit_readback_check32, . - cbit_readback_check32
