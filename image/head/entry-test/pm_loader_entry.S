/*
 * A minimal protected-mode loader for testing the image's own entries: started by QEMU as a
 * multiboot kernel, it places the image's protected-mode part where it is told and enters
 * head_entry32 in 32-bit mode or head_entry64 in 64-bit mode on its own 8 GiB identity map.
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

/* enter64(top_table, target (64 bits), block, cr4_extra): cr4_extra may hold LA57 */
	.globl enter64
enter64:
	movl 4(%esp), %eax
	movl %eax, %cr3
	movl 8(%esp), %edi
	movl 12(%esp), %ebp		/* the target's upper half */
	movl 16(%esp), %esi
	movl 20(%esp), %edx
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
	movl %ebp, %eax
	shlq $32, %rax
	orq %rax, %r8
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

/*
 * enter_efi32(entry, handle, table, block): calls the entry as 32-bit UEFI firmware calls an
 * image (IA-32 convention: arguments on the stack), on a descriptor table, selectors and a
 * stack of the "firmware's" own, paging off. It does not come back: the image ends in the
 * firmware's Exit (efi32_exit).
 */
	.code32
	.globl enter_efi32
enter_efi32:
	movl 4(%esp), %eax
	movl 8(%esp), %ecx
	movl 12(%esp), %edx
	movl 16(%esp), %ebx
	lgdt fw_gdt_pointer
	ljmp $0x20, $1f
1:	movl $0x28, %esi
	movl %esi, %ds
	movl %esi, %es
	movl %esi, %fs
	movl %esi, %gs
	movl %esi, %ss
	movl $fw_stack_top, %esp
	pushl %ebx
	pushl %edx
	pushl %ecx
	call *%eax
	pushl %eax
	call efi32_returned
2:	hlt
	jmp 2b

/*
 * The paging switch on its own: with CR4.PCIDE set and the stack above 4 GiB, switch to 5-level
 * paging (rsi = a 5-level top table over the loader's) and back (the loader's 4-level table);
 * the callee-saved registers and the whole stack pointer must survive each call. Reports on
 * COM1 and ends the run through the debug-exit port.
 */
	.code64
	.globl toggle_test64
toggle_test64:
	movq %rsi, %r12			/* the 5-level table */
	/* The switch wants the head's selectors: 0x08 32-bit code, 0x10 64-bit code. */
	movl $toggle_gdt_pointer, %eax	/* a 32-bit object: absolute addresses only as imm32 */
	lgdt (%rax)
	movl $0x18, %eax
	movl %eax, %ss
	pushq $0x10
	movl $1f, %eax
	pushq %rax
	lretq
1:
	movabs $0x180000000, %rsp	/* 6 GiB: above 4 GiB, inside the loader's map */
	movq %cr4, %rax
	btsq $17, %rax			/* PCIDE */
	movq %rax, %cr4
	movq %r12, %rdi
	call toggle_once
	movq %cr4, %rax
	btq $12, %rax
	jnc toggle_bad			/* not in 5-level paging */
	btq $17, %rax
	jc toggle_bad			/* PCIDE must be off before paging is: a #GP on hardware */
	movl $0x70000, %edi
	call toggle_once
	movq %cr4, %rax
	btq $12, %rax
	jc toggle_bad
	movl $toggle_ok_text, %esi
	xorl %ebx, %ebx
	jmp toggle_report
toggle_bad:
	movl $toggle_bad_text, %esi
	movl $1, %ebx
toggle_report:
	movw $0x3F8, %dx
1:	lodsb
	testb %al, %al
	jz 2f
	outb %al, %dx
	jmp 1b
2:	movw $0xF4, %dx
	movl %ebx, %eax
	outl %eax, %dx
3:	hlt
	jmp 3b

/* One call of the copy with rdi = table; returns only when every callee-saved register and
   the stack pointer came back. */
toggle_once:
	pushq %r12
	movabs $0x1111111111111111, %rbx
	movabs $0x2222222222222222, %rbp
	movabs $0x3333333333333333, %r12
	movabs $0x4444444444444444, %r13
	movabs $0x5555555555555555, %r14
	movabs $0x6666666666666666, %r15
	movl $toggle_saved_rsp, %eax
	movq %rsp, (%rax)
	movl $toggle_copy, %eax
	movl (%rax), %eax
	call *%rax
	movl $toggle_saved_rsp, %eax
	cmpq (%rax), %rsp
	jne toggle_bad
	movabs $0x1111111111111111, %rax
	cmpq %rax, %rbx
	jne toggle_bad
	movabs $0x2222222222222222, %rax
	cmpq %rax, %rbp
	jne toggle_bad
	movabs $0x3333333333333333, %rax
	cmpq %rax, %r12
	jne toggle_bad
	movabs $0x4444444444444444, %rax
	cmpq %rax, %r13
	jne toggle_bad
	movabs $0x5555555555555555, %rax
	cmpq %rax, %r14
	jne toggle_bad
	movabs $0x6666666666666666, %rax
	cmpq %rax, %r15
	jne toggle_bad
	popq %r12
	ret

toggle_ok_text:	.asciz "toggle-ok\n"
toggle_bad_text: .asciz "toggle-bad\n"

	.data
	.balign 8
toggle_saved_rsp: .quad 0
toggle_gdt:
	.quad 0
	.quad 0x00CF9A000000FFFF	/* 0x08: 32-bit code */
	.quad 0x00AF9A000000FFFF	/* 0x10: 64-bit code */
	.quad 0x00CF92000000FFFF	/* 0x18: data */
toggle_gdt_pointer:
	.word . - toggle_gdt - 1
	.long toggle_gdt, 0
loader_gdt:
	.quad 0
	.quad 0x00AF9A000000FFFF	/* 0x08: 64-bit code */
	.quad 0x00CF92000000FFFF	/* 0x10: data */
loader_gdt_pointer:
	.word . - loader_gdt - 1
	.long loader_gdt

	/* The "firmware's" table: selectors other than the image's own (0x08, 0x10, 0x18). */
	.balign 8
fw_gdt:
	.quad 0, 0, 0, 0
	.quad 0x00CF9A000000FFFF	/* 0x20: 32-bit code */
	.quad 0x00CF92000000FFFF	/* 0x28: data */
fw_gdt_pointer:
	.word . - fw_gdt - 1
	.long fw_gdt

	.bss
	.balign 16
	.skip 16384
loader_stack_top:
	.skip 16384
fw_stack_top:

	.section .note.GNU-stack, "", @progbits
