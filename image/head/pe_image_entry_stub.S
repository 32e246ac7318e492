/*
 * The PE entry point exists so that the image's PE view names real code; until the firmware
 * path is built it declines to start (EFI_UNSUPPORTED).
 */
	.section .text.pe_image_entry, "ax"
	.code64
	.globl pe_image_entry
	.type pe_image_entry, @function
pe_image_entry:
	movabsq $0x8000000000000003, %rax
	ret
	.size pe_image_entry, . - pe_image_entry
