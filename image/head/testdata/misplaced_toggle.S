/* A paging switch whose epilogue moved by one byte: pm.ld must refuse the link. */
	.text
	.code64
	.globl paging_toggle_trampoline, paging_toggle_epilogue, paging_toggle_32
	.globl paging_toggle_patch_field, trampoline_patch_offset
paging_toggle_trampoline:
	.fill 0x1E, 1, 0x90
paging_toggle_epilogue:
	.fill 0x11, 1, 0x90
paging_toggle_32:
	.fill 0x31, 1, 0x90
paging_toggle_patch_field:
	.long 0x1E
	.word 0x10
trampoline_patch_offset:
	.word 0x60
	.section .note.GNU-stack, "", @progbits
