/*
 * Copied to memory below 4 GiB by compat32.cpp: enters 32-bit code in compatibility mode
 * and comes back. The data block sits 0xF000 bytes after the start, the stack just below it:
 *   0x00 EAX, EBX, ECX, EDX, ESI, EDI, EBP (in, then out)   0x1C target   0x20 kind
 *   0x24 error code   0x28 saved RSP (8 bytes)
 * kind 0: call the target as a function; kind 1: enter it as an exception handler with the
 * error code pushed, returning by IRET to two bytes past a placeholder (the bytes the
 * handler finds at EIP).
 */
#define DATA 0xF000
#define USER32_CS 0x23
#define USER64_CS 0x33
#define USER_DS 0x2b

	.text
	.globl compat32_tramp_start, compat32_tramp_end
	.code64
compat32_tramp_start:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	leaq	compat32_tramp_start(%rip), %rax
	movq	%rsp, DATA + 0x28(%rax)
	leaq	DATA(%rax), %rsp
	pushq	$USER32_CS
	leaq	1f(%rip), %rcx
	pushq	%rcx
	lretq

	.code32
1:	movl	$USER_DS, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%esp, %ebp			/* the data block */
	cmpl	$0, 0x20(%ebp)
	jne	2f
	pushl	0x1C(%ebp)			/* target, called below */
	movl	0x00(%ebp), %eax
	movl	0x04(%ebp), %ebx
	movl	0x08(%ebp), %ecx
	movl	0x0C(%ebp), %edx
	movl	0x10(%ebp), %esi
	movl	0x14(%ebp), %edi
	movl	0x18(%ebp), %ebp
	call	*(%esp)
	addl	$4, %esp
	jmp	back32

2:	pushfl
	pushl	$USER32_CS
	call	3f
3:	addl	$(resume - 2 - 3b), (%esp)	/* the placeholder; the handler skips its 2 bytes */
	pushl	0x24(%ebp)			/* error code */
	pushl	0x1C(%ebp)
	movl	0x00(%ebp), %eax
	movl	0x04(%ebp), %ebx
	movl	0x08(%ebp), %ecx
	movl	0x0C(%ebp), %edx
	movl	0x10(%ebp), %esi
	movl	0x14(%ebp), %edi
	movl	0x18(%ebp), %ebp
	ret					/* into the handler, the frame below it */
	.globl compat32_vc_site
compat32_vc_site:				/* what the handler finds at EIP: compat32.cpp fills it */
	.byte 0x0f, 0xa2
resume:
	jmp	back32

back32:
	pushl	%ebp
	call	4f
4:	popl	%ebp
	addl	$(compat32_tramp_start + DATA - 4b), %ebp
	movl	%eax, 0x00(%ebp)
	movl	%ebx, 0x04(%ebp)
	movl	%ecx, 0x08(%ebp)
	movl	%edx, 0x0C(%ebp)
	movl	%esi, 0x10(%ebp)
	movl	%edi, 0x14(%ebp)
	popl	%eax
	movl	%eax, 0x18(%ebp)
	pushl	$USER64_CS
	call	5f
5:	addl	$(back64 - 5b), (%esp)
	lret

	.code64
back64:
	leaq	compat32_tramp_start(%rip), %rax
	movq	DATA + 0x28(%rax), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
compat32_tramp_end:

	.section .note.GNU-stack, "", @progbits
