/* The head's descriptor table. Both entries load it; its base is stored at run time. */
	.section .data.head, "aw"
	.balign 16
	.globl head_gdtr64
head_gdtr64:
	.word 0x2F
	.quad head_gdt - head_gdtr64
	.balign 16
	.globl head_gdt
head_gdt:
	/* The null slot doubles as the 32-bit GDTR image: limit, then the base set at run time. */
	.word 0x2F
	.long 0
	.word 0
	.quad 0x00CF9A000000FFFF	/* 0x08: 32-bit code, 4 GiB */
	.quad 0x00AF9A000000FFFF	/* 0x10: 64-bit code */
	.quad 0x00CF92000000FFFF	/* 0x18: data, 4 GiB */
	.quad 0x0080890000000000	/* 0x20: 64-bit TSS, base 0, limit 0 */
	.quad 0
	.size head_gdt, . - head_gdt
