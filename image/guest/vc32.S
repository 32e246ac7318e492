/*
 * #VC handler of the 32-bit entry. Encrypted guests are not yet supported, and nothing else
 * raises this exception, so it stops the processor.
 */
	.section .text.head.vc32, "ax"
	.code32
	.globl vc_handler_32bit
	.type vc_handler_32bit, @function
vc_handler_32bit:
1:	hlt
	jmp 1b
	.size vc_handler_32bit, . - vc_handler_32bit
