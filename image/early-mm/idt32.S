/*
 * The 32-bit exception table of head_entry32: only the encrypted-guest exception (29) has a
 * gate. Runs at an address known only at run time, so everything is reached relative to a
 * label of this section. Preserves every register but eax, ecx and edx.
 */
	.section .text.head.idt32, "ax"
	.code32

	/* eax = handler address, edx = vector, ecx = table */
	.globl idt_gate_32bit
	.type idt_gate_32bit, @function
idt_gate_32bit:
	pushl %ebx
	leal (%ecx, %edx, 8), %ecx
	movl %eax, %ebx
	andl $0xFFFF, %ebx
	orl $(0x08 << 16), %ebx		/* selector of the head's 32-bit code */
	movl %ebx, 0(%ecx)
	andl $0xFFFF0000, %eax
	orl $0x8E00, %eax		/* present, ring 0, 32-bit interrupt gate */
	movl %eax, 4(%ecx)
	popl %ebx
	ret
	.size idt_gate_32bit, . - idt_gate_32bit

	.globl idt_install_32bit
	.type idt_install_32bit, @function
idt_install_32bit:
	pushl %ebx
	call 1f
1:	popl %ebx
	leal (vc_handler_32bit - 1b)(%ebx), %eax
	movl $29, %edx
	leal (boot_exception_table32 - 1b)(%ebx), %ecx
	call idt_gate_32bit
	leal (boot_exception_table32 - 1b)(%ebx), %eax
	movl %eax, (boot_exception_table32_pointer + 2 - 1b)(%ebx)
	lidt (boot_exception_table32_pointer - 1b)(%ebx)
	popl %ebx
	ret
	.size idt_install_32bit, . - idt_install_32bit

	/* In the copied data: zero in the image, so unwritten vectors are empty gates. */
	.section .data.boot_idt32, "aw"
	.balign 8
	.globl boot_exception_table32
boot_exception_table32:
	.fill 32, 8, 0
	.size boot_exception_table32, . - boot_exception_table32
	.balign 4
	.globl boot_exception_table32_pointer
boot_exception_table32_pointer:
	.word 0x00FF
	.long 0
	.size boot_exception_table32_pointer, . - boot_exception_table32_pointer

	.section .note.GNU-stack, "", @progbits
