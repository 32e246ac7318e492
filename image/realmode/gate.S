// invoke_bios_interrupt(vector = %al, in = %edx, out = %ecx): the one way the setup
// calls the BIOS. The frames are int_call_frame records (44 bytes).
	.code16
	.section ".text.bios_gate", "ax"
	.globl	invoke_bios_interrupt
invoke_bios_interrupt:
	cmpb	%al, 3f + 1		# the INT's own operand names the vector
	je	1f
	movb	%al, 3f + 1
	jmp	1f			# drop the stale prefetched byte
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	subw	$44, %sp		# the input frame, copied and loaded from the stack
	movzwl	%sp, %edi
	movw	%dx, %si
	movw	$11, %cx
	rep; movsl
	popal				# the spare slot is skipped by POPA
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

3:	int	$0

	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	44 + 24(%esp), %edi	# the caller's %ecx in the first save area
	andl	%edi, %edi
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep; movsl
4:
	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

	.section .note.GNU-stack, "", @progbits
