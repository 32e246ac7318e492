// One field per kind of relocation the unpacker applies. Each names an anchor somewhere else in
// the kernel, so a field patched with the wrong displacement, or not at all, reads wrong.
#include "testing/probe-kernel/entry_state.h"

	.section .data, "aw"
	.balign 8
	.globl probe_field_64
probe_field_64:
	.quad	probe_anchor_64			// R_X86_64_64: the 64-bit list
	.globl probe_field_32
probe_field_32:
	.long	probe_anchor_32 - PROBE_VIRT_AREA	// R_X86_64_32: the 32-bit list
	.globl probe_field_inv32
probe_field_inv32:
	.long	probe_fixed_target - .		// R_X86_64_PC32 at a fixed address: the inverse list

	.balign 64
	.globl probe_anchor_64
probe_anchor_64:
	.quad	0

	.section .rodata, "a"
	.balign 64
	.globl probe_anchor_32
probe_anchor_32:
	.quad	0

	.section .bss, "aw", @nobits
	.balign 64
	.globl probe_anchor_32s
probe_anchor_32s:
	.skip	64

	.text
	// R_X86_64_32S, in code as the compiler makes it: returns the immediate as the CPU sees it.
	.globl probe_read_field_32s
probe_read_field_32s:
	movq	$probe_anchor_32s, %rax
	ret
