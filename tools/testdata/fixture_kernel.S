/* A tiny kernel for the packer's tests: one field per way a field depends on where it runs. */
	.set fixed_address, 0x1000	/* an absolute address that stays put when the kernel moves */

	.text
	.globl kernel_entry
kernel_entry:
	movq $target, %rax		/* R_X86_64_32S: a kernel address in 32 bits */
	.globl field_32s
	.set field_32s, kernel_entry + 3
	leaq target(%rip), %rdx		/* moves with the kernel: nothing to list */
	.globl field_call_abs
	call fixed_address		/* PC-relative to an address that stays: inverse list */
	.set field_call_abs, . - 4
	.globl field_percpu
field_percpu:
	movq $percpu_var, %rax		/* an offset into per-processor data: stays put */
	hlt

	.data
	.balign 8
	.globl target
target:	.quad 0x1122334455667788
	.globl field_64
field_64:
	.quad target + 8		/* R_X86_64_64 */
	.globl field_pc_abs
field_pc_abs:
	.long fixed_address - .		/* R_X86_64_PC32 against an absolute address */
	.globl field_pc_rel
field_pc_rel:
	.long target - .		/* moves with the kernel: nothing to list */
	.globl field_abs64
field_abs64:
	.quad fixed_address		/* absolute: nothing to list */

	/* Linked at 0 and loaded after the data, as per-processor data is. */
	.section .data..percpu, "aw", @progbits
	.globl percpu_var
percpu_var:
	.quad 0
	.globl percpu_field_64
percpu_field_64:
	.quad target			/* a kernel address: listed where the field runs */
	.globl percpu_field_pc
percpu_field_pc:
	.long target - .		/* its place stays put, its target moves: the 32-bit list */
	.long 0

	/* Memory only, in a segment of its own past the file's end. */
	.section .bss..late, "aw", @nobits
	.skip 0x1000

	.section .debug_info, "", @progbits
	.quad target			/* not loaded: ignored */

	.section .note.GNU-stack, "", @progbits
