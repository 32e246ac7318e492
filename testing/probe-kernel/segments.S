// A per-processor segment linked at virtual 0 whose fields point into the kernel, fields of the
// kernel that hold offsets into it, and a segment of memory only. Readers are RIP-relative so
// they return the places the kernel runs them at (its virtual addresses).
#include "testing/probe-kernel/segments.h"

	.section .data..percpu, "aw"
	.balign 8
probe_percpu_lead:
	.quad	0				// keeps the fields off offset 0
	.globl probe_percpu_field64
probe_percpu_field64:
	.quad	probe_anchor_64			// R_X86_64_64: listed where the field runs
	.globl probe_percpu_field_pc
probe_percpu_field_pc:
	.long	probe_anchor_64 - .		// fixed place, moving target: the 32-bit list
	.long	0

	.section .data, "aw"
	.balign 8
	.globl probe_percpu_ref64
probe_percpu_ref64:
	.quad	probe_percpu_field64		// an offset into the segment: no list

	.section .bss..late, "aw", @nobits
	.balign 4096
probe_late_zone:
	.skip	PROBE_LATE_ZONE_SIZE

	.text
	.globl probe_percpu_place
probe_percpu_place:
	leaq	probe_percpu_load(%rip), %rax
	ret

	// R_X86_64_32S against the segment: the offset as code holds it.
	.globl probe_percpu_ref32s
probe_percpu_ref32s:
	movq	$probe_percpu_field64, %rax
	ret

	.globl probe_anchor64_place
probe_anchor64_place:
	leaq	probe_anchor_64(%rip), %rax
	ret

	.globl probe_late_zone_place
probe_late_zone_place:
	leaq	probe_late_zone(%rip), %rax
	ret
