// Stands for the paging-level switch code (image/head/paging_toggle.S) in host builds: its
// layout only, with marker bytes where a copy can be recognised. The host never runs it;
// fake_system_regs plays the switch.
asm(R"(
	.section .rodata
	.globl paging_toggle_trampoline
paging_toggle_trampoline:
	.byte 0x41
	.fill 0x5E, 1, 0xCC
	.byte 0xEA
	.long 0x1D
	.word 0x10
	.globl trampoline_patch_offset
trampoline_patch_offset:
	.word 0x60
	.fill 0x38, 1, 0xEE
	.text
)");
