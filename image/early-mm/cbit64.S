/*
 * The 64-bit read-back check of a new set of tables before they are loaded: a random word
 * stored through the tables in force must read back unchanged through the new ones.
 * u64 cbit_readback_check64(u64 new_top_table) returns its argument, or never returns.
 */
	.section .data.sev, "aw"
	.balign 8
	.globl cbit_check_word
	.type cbit_check_word, @object
cbit_check_word:
	.quad 0
	.size cbit_check_word, 8

	.text
	.globl cbit_readback_check64
	.type cbit_readback_check64, @function
cbit_readback_check64:
	movq	%rdi, %rax
	cmpq	$0, mem_encrypt_mask(%rip)
	je	9f
	cmpq	$0, sev_status_bits(%rip)
	je	9f
	movq	%cr4, %r8
	movq	%r8, %r9
	andq	$~0x80, %r9			/* global pages off, their translations gone */
	movq	%r9, %cr4
1:	rdrand	%rdx
	jnc	1b
	movq	%rdx, cbit_check_word(%rip)
	/* Nothing but this one read may happen on the new tables. */
	movq	%cr3, %r10
	movq	%rdi, %cr3
	movq	cbit_check_word(%rip), %rcx
	movq	%r10, %cr3
	movq	%r8, %cr4
	cmpq	%rcx, %rdx
	jne	8f
9:	ret
8:	movq	$-4096, %rsp
	hlt
	jmp	8b
	.size cbit_readback_check64, . - cbit_readback_check64

	.section .note.GNU-stack, "", @progbits
