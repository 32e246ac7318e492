/*
 * The PE entry points exist so that the image's PE view and its .compat table name real code;
 * until the firmware path is built they decline to start (EFI_UNSUPPORTED), in the width of
 * the firmware that calls each.
 */
	.section .text.pe_image_entry, "ax"
	.code64
	.globl pe_image_entry
	.type pe_image_entry, @function
pe_image_entry:
	movabsq $0x8000000000000003, %rax
	ret
	.size pe_image_entry, . - pe_image_entry

	/* 32-bit firmware: cdecl, the status in EAX. */
	.code32
	.globl compat_entry32
	.type compat_entry32, @function
compat_entry32:
	movl $0x80000003, %eax
	ret
	.size compat_entry32, . - compat_entry32

