/* The record loaders find through loader_info_offset; the image itself never reads it. */
	.section .rodata.loader_info, "a"
	.balign 4
	.globl loader_info_record
	.type loader_info_record, @object
loader_info_record:
	.ascii "LToP"
	.long 16		/* fixed_part_len */
	.long 16		/* full_len */
	.long 0x80000009	/* max_boot_data_type */
	.size loader_info_record, . - loader_info_record
