/* The packed kernel, right behind the entries (pm.ld asserts its offset and size). */
	.section .head.packed, "a"
	.incbin KI_PACKED_KERNEL_FILE
	.section .note.GNU-stack, "", @progbits
