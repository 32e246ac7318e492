// Kernel entry: 64-bit mode, RSI = boot parameter block, running at the physical address the
// kernel was placed at, on the loader's identity map. Everything here is RIP-relative: until the
// kernel maps itself, no absolute address inside it is usable. It records the relocated fields,
// maps itself at the virtual address the 32S field reports (that is what compiled code uses) and
// continues there; the identity map of memory is built later (identity_map.cpp).
#include "testing/probe-kernel/entry_state.h"

#define PTE_TABLE 0x3		// present, writable
#define PTE_LARGE 0x83		// present, writable, 2 MiB page
#define CR4_LA57 (1 << 12)
#define COM1 0x3F8
#define DEBUG_EXIT_PORT 0xF4
#define EARLY_FAILURE_STATUS 2

	.section .text.entry, "ax"
	.code64
	.globl probe_entry
probe_entry:
	lea	probe_stack_top(%rip), %rsp
	pushfq
	popq	%r12			// the interrupt flag as handed over
	cli
	cld
	movq	%rsi, %r13

	lea	__bss_start(%rip), %rdi
	lea	__bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb

	lea	probe_entry_state(%rip), %rbx
	movq	%r13, ST_BLOCK(%rbx)
	movq	%r12, ST_RFLAGS(%rbx)
	movq	%cr4, %rax
	movq	%rax, ST_CR4(%rbx)
	movq	%cr3, %rax
	movq	%rax, ST_CR3(%rbx)
	lea	_text(%rip), %rax
	movq	%rax, ST_PHYS(%rbx)
	movq	probe_field_64(%rip), %rax
	movq	%rax, ST_FIELD64(%rbx)
	call	probe_read_field_32s
	movq	%rax, ST_FIELD32S(%rbx)
	movl	probe_field_32(%rip), %eax
	movq	%rax, ST_FIELD32(%rbx)
	movslq	probe_field_inv32(%rip), %rax
	movq	%rax, ST_FIELD_INV32(%rbx)
	lea	probe_anchor_64(%rip), %rax
	movq	%rax, ST_ANCHOR64(%rbx)
	lea	probe_anchor_32s(%rip), %rax
	movq	%rax, ST_ANCHOR32S(%rbx)
	lea	probe_anchor_32(%rip), %rax
	movq	%rax, ST_ANCHOR32(%rbx)
	lea	probe_field_inv32(%rip), %rax
	movq	%rax, ST_PLACE_INV32(%rbx)

	// r8 = virtual base: the 32S field minus its anchor's distance from the kernel's start.
	movq	ST_FIELD32S(%rbx), %r8
	movq	ST_ANCHOR32S(%rbx), %rax
	subq	ST_PHYS(%rbx), %rax
	subq	%rax, %r8
	movq	%r8, ST_VIRT_BASE(%rbx)

	// Both ends must be 2 MiB aligned, and the kernel must fit the 1 GiB kernel area.
	lea	early_msg_align(%rip), %rsi
	testl	$0x1FFFFF, %r8d
	jnz	early_failure
	movq	ST_PHYS(%rbx), %rax
	testl	$0x1FFFFF, %eax
	jnz	early_failure
	lea	early_msg_area(%rip), %rsi
	movabsq	$PROBE_VIRT_AREA, %rax
	movq	%r8, %r9
	subq	%rax, %r9		// r9 = offset inside the area
	jb	early_failure
	lea	_end(%rip), %r10
	subq	ST_PHYS(%rbx), %r10
	addq	$0x1FFFFF, %r10
	shrq	$21, %r10		// r10 = 2 MiB pages the kernel spans
	movq	%r9, %rax
	shrq	$21, %rax
	addq	%r10, %rax
	cmpq	$512, %rax
	ja	early_failure

	// The 2 MiB page the kernel starts in, identity-mapped: this code runs there until it
	// jumps to its virtual address. The rest of memory is mapped from C++ (identity_map.cpp).
	movq	ST_PHYS(%rbx), %rax
	shrq	$39, %rax
	andl	$511, %eax
	lea	probe_pml4(%rip), %rdi
	lea	(%rdi,%rax,8), %rdi
	lea	probe_pdpt_id(%rip), %rax
	orq	$PTE_TABLE, %rax
	movq	%rax, (%rdi)
	movq	ST_PHYS(%rbx), %rax
	shrq	$30, %rax
	andl	$511, %eax
	lea	probe_pdpt_id(%rip), %rdi
	lea	(%rdi,%rax,8), %rdi
	lea	probe_pd_id(%rip), %rax
	orq	$PTE_TABLE, %rax
	movq	%rax, (%rdi)
	movq	ST_PHYS(%rbx), %rax
	shrq	$21, %rax
	andl	$511, %eax
	lea	probe_pd_id(%rip), %rdi
	lea	(%rdi,%rax,8), %rdi
	movq	ST_PHYS(%rbx), %rax
	orq	$PTE_LARGE, %rax
	movq	%rax, (%rdi)

	// Kernel area: PML4[511] -> PDPT[510] -> one directory, the kernel at its offset in it.
	lea	probe_pml4(%rip), %rdi
	lea	probe_pdpt_high(%rip), %rax
	orq	$PTE_TABLE, %rax
	movq	%rax, 511*8(%rdi)
	lea	probe_pdpt_high(%rip), %rdi
	lea	probe_pd_high(%rip), %rax
	orq	$PTE_TABLE, %rax
	movq	%rax, 510*8(%rdi)
	lea	probe_pd_high(%rip), %rdi
	shrq	$21, %r9
	lea	(%rdi,%r9,8), %rdi
	movq	ST_PHYS(%rbx), %rax
	orq	$PTE_LARGE, %rax
1:	movq	%rax, (%rdi)
	addq	$8, %rdi
	addq	$0x200000, %rax
	decq	%r10
	jnz	1b

	// With 5-level paging on, both ends of the address space go through one PML4.
	lea	probe_pml4(%rip), %rax
	testl	$CR4_LA57, ST_CR4(%rbx)
	jz	2f
	lea	probe_pml5(%rip), %rdi
	orq	$PTE_TABLE, %rax
	movq	%rax, (%rdi)
	movq	%rax, 511*8(%rdi)
	movq	%rdi, %rax
	// On to the virtual addresses, the stack and the state record with it: past the switch
	// only the first page is identity-mapped, so the distance is read before it.
2:	movq	ST_VIRT_BASE(%rbx), %rdx
	subq	ST_PHYS(%rbx), %rdx
	movq	%rax, %cr3
	addq	%rdx, %rsp
	addq	%rdx, %rbx
	lea	probe_main(%rip), %rcx
	addq	%rdx, %rcx
	movq	%rbx, %rdi
	call	*%rcx
3:	hlt
	jmp	3b

// rsi = NUL-terminated text. Says why, then ends the run.
early_failure:
	movw	$COM1, %dx
1:	lodsb
	testb	%al, %al
	jz	2f
	movb	%al, %cl
	addw	$5, %dx
	movl	$100000, %r8d
3:	inb	%dx, %al
	testb	$0x20, %al
	jnz	4f
	decl	%r8d
	jnz	3b
4:	subw	$5, %dx
	movb	%cl, %al
	outb	%al, %dx
	jmp	1b
2:	movw	$DEBUG_EXIT_PORT, %dx
	movl	$EARLY_FAILURE_STATUS, %eax
	outl	%eax, %dx
3:	hlt
	jmp	3b

	.section .rodata, "a"
early_msg_align:
	.asciz	"probe-early-failure: kernel not placed on a 2 MiB boundary\n"
early_msg_area:
	.asciz	"probe-early-failure: 32S field puts the kernel outside its virtual area\n"

	.section .bss, "aw", @nobits
	.balign 4096
probe_pml5:	.skip 4096
	.globl probe_pml4
probe_pml4:	.skip 4096
probe_pdpt_id:	.skip 4096
probe_pd_id:	.skip 4096
probe_pdpt_high: .skip 4096
probe_pd_high:	.skip 4096
	.balign 16
probe_stack:	.skip 32768
probe_stack_top:
	.globl probe_entry_state
probe_entry_state: .skip ST_SIZE
