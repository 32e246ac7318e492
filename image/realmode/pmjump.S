// The switch itself: protection on, far jump into 32-bit code, flat segments, then the
// protected-mode part's entry with ESI = the boot parameter block.
	.code16
	.section ".text.pm_jump", "ax"
	.globl	pm_jump16
pm_jump16:				# %eax = block (linear), %edx = entry (linear)
	movl	%eax, %esi
	movl	%edx, %eax
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f		# the far jump's offset becomes linear
	jmp	1f			# fetch the patched bytes anew
1:
	movw	$0x18, %cx
	movw	$0x20, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xEA		# ljmpl $0x10, $pm_jump32
2:	.long	pm_jump32
	.word	0x10

	.code32
	.globl	pm_jump32
pm_jump32:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.section .note.GNU-stack, "", @progbits
