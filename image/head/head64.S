/*
 * 64-bit half of the entry: descriptor table, early exception table, guest and paging-level
 * set-up, then the backward self-copy to the top of the output area, and copied_image_entry,
 * which runs in the copy and calls decompressor_main.
 *
 * Registers kept across the C++ calls (callee-saved):
 *   r12 = run-time address of the part (L), r13 = copy_base, r14 = output_addr, r15 = block.
 */
#include "image/head/layout.h"

	.section .text.head.64, "ax"
	.code64

	.globl head64_body
	.type head64_body, @function
head64_body:
	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs

	leaq head_entry32(%rip), %r12
	movq %rsi, %r15

	/* r14 = output_addr: L aligned up to load_alignment, at least 16 MiB. */
	movl BLOCK_LOAD_ALIGNMENT(%r15), %eax
	decq %rax
	leaq (%r12, %rax), %r14
	notq %rax
	andq %rax, %r14
	movl $LOWEST_OUTPUT_ADDR, %eax
	cmpq %rax, %r14
	jae 1f
	movq %rax, %r14
1:
	/* r13 = copy_base = output_addr + (footprint - size in memory), in 32 bits. */
	leaq pm_mem_end(%rip), %rcx
	subq %r12, %rcx
	movl BLOCK_UNPACK_FOOTPRINT(%r15), %eax
	cmpl %ecx, %eax
	jae 2f
	movl %ecx, %eax
2:	subl %ecx, %eax
	leaq (%r14, %rax), %r13

	/* The moved image's boot stack. */
	leaq boot_stack_top(%rip), %rsp
	subq %r12, %rsp
	addq %r13, %rsp

	leaq head_gdt(%rip), %rax
	movq %rax, head_gdtr64+2(%rip)
	lgdt head_gdtr64(%rip)
	pushq $SEL_CODE64
	leaq 3f(%rip), %rax
	pushq %rax
	lretq
3:
	call idt_install_early
	movq %r15, %rdi
	call sev_guest_setup

	movq %cr4, %rax
	andl $CR4_KEPT_IN_64BIT, %eax
	/* The LZ4 decoder runs after the paging-level switch, which must keep these bits. */
	orl $CR4_SSE, %eax
	movq %rax, %cr4
	/* A 64-bit loader may leave SSE off or trapping; the LZ4 decoder needs it on. */
	movq %cr0, %rax
	andl $~(CR0_EM | CR0_TS), %eax
	orl $CR0_MP, %eax
	movq %rax, %cr0

	movq %r15, %rdi
	leaq paging_switch_page(%rip), %rsi
	subq %r12, %rsi
	addq %r13, %rsi
	call select_paging_levels

	pushq $0
	popfq

	/* The copy's GDTR base, stored before the copy so that the copy carries it. */
	leaq head_gdt(%rip), %rax
	subq %r12, %rax
	addq %r13, %rax
	movq %rax, head_gdtr64+2(%rip)
	leaq head_gdtr64(%rip), %rdx
	subq %r12, %rdx
	addq %r13, %rdx

	leaq _initialised_end(%rip), %rcx
	subq %r12, %rcx
	leaq -8(%r12, %rcx), %rsi
	leaq -8(%r13, %rcx), %rdi
	shrq $3, %rcx
	leaq copied_image_entry(%rip), %rax
	subq %r12, %rax
	addq %r13, %rax
	jmp head_copy_and_jump
	.size head64_body, . - head64_body

/* Runs in the copy; entered by a jump with the stack pointer at the top of the boot stack. */
	.globl copied_image_entry
	.type copied_image_entry, @function
copied_image_entry:
	leaq _bss_start(%rip), %rdi
	leaq _bss_end(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq

	call idt_install_full
	movq %r15, %rdi
	call setup_boot_ident_maps
	movq %r15, %rdi
	movq %r14, %rsi
	call decompressor_main
	movq %r15, %rsi
	jmp *%rax
	.size copied_image_entry, . - copied_image_entry
