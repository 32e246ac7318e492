// The generated table the kernel checks after it was unpacked; it spans several frame blocks.
	.section .rodata.probe_table, "a"
	.balign 64
	.globl probe_table
probe_table:
	.incbin PROBE_TABLE_FILE
	.globl probe_table_end
probe_table_end:
