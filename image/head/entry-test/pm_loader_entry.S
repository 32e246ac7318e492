/*
 * A minimal protected-mode loader for testing the image's own entries: started by QEMU as a
 * multiboot kernel, it places the image's protected-mode part where it is told and enters
 * head_entry32 in 32-bit mode or head_entry64 in 64-bit mode on its own 4 GiB identity map.
 */
	.section .multiboot, "a"
	.balign 4
	.long 0x1BADB002
	.long 0x00000003		/* page-aligned modules, memory information */
	.long -(0x1BADB002 + 0x00000003)

	.text
	.code32
	.globl loader_start
loader_start:
	cli
	cld
	movl $loader_stack_top, %esp
	pushl %ebx			/* multiboot information */
	pushl %eax			/* multiboot magic */
	call loader_main
1:	hlt
	jmp 1b

/* enter32(target, block) */
	.globl enter32
enter32:
	movl 4(%esp), %eax
	movl 8(%esp), %esi
	jmp *%eax

/* enter64(top_table, target, block, cr4_extra): cr4_extra may hold LA57 */
	.globl enter64
enter64:
	movl 4(%esp), %eax
	movl %eax, %cr3
	movl 8(%esp), %edi
	movl 12(%esp), %esi
	movl 16(%esp), %edx
	movl %cr4, %eax
	orl $0x20, %eax			/* PAE */
	orl %edx, %eax
	movl %eax, %cr4
	movl $0xC0000080, %ecx
	rdmsr
	orl $0x100, %eax		/* LME */
	wrmsr
	lgdt loader_gdt_pointer
	movl %cr0, %eax
	orl $0x80000001, %eax		/* PG, PE */
	movl %eax, %cr0
	ljmp $0x08, $1f
	.code64
1:	movl %edi, %r8d
	movl %esi, %r9d
	movl $high_copies, %ebx
2:	movl 12(%rbx), %ecx		/* length; 0 ends the list */
	testl %ecx, %ecx
	jz 3f
	movq (%rbx), %rdi
	movl 8(%rbx), %esi
	rep movsb
	addq $16, %rbx
	jmp 2b
3:	movq %r9, %rsi
	jmp *%r8

	.data
	.balign 8
loader_gdt:
	.quad 0
	.quad 0x00AF9A000000FFFF	/* 0x08: 64-bit code */
	.quad 0x00CF92000000FFFF	/* 0x10: data */
loader_gdt_pointer:
	.word . - loader_gdt - 1
	.long loader_gdt

	.bss
	.balign 16
	.skip 16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
