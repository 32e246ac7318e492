/*
 * The 32-bit PE entry exists so that the .compat table names real code; until 32-bit firmware
 * is served it declines to start (EFI_UNSUPPORTED in that firmware's width).
 */
	.section .text.pe_image_entry, "ax"
	.code32
	.globl compat_entry32
	.type compat_entry32, @function
compat_entry32:
	movl $0x80000003, %eax
	ret
	.size compat_entry32, . - compat_entry32
