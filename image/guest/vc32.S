/*
 * #VC handler of the 32-bit entry: answers CPUID through the GHCB MSR protocol, one
 * register per exchange. Entered through the 32-bit exception table with the exit code
 * pushed as the error code.
 *
 * Stack on entry: exit code, EIP, CS, EFLAGS (EIP at 20 once the four registers are saved). The four result registers are saved below
 * that and replaced by the hypervisor's answers: EDX at 0, ECX at 4, EBX at 8, EAX at 12.
 */
#define MSR_GHCB	0xC0010130
#define EXIT_CPUID	0x72

	.section .text.head.vc32, "ax"
	.code32

/* EAX register index 0-3, EDX leaf -> EAX 0 and EDX the value, or EAX -1. Clobbers ECX. */
	.globl ghcb_msr_cpuid32
	.type ghcb_msr_cpuid32, @function
ghcb_msr_cpuid32:
	shll	$30, %eax
	orl	$0x004, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9		/* VMGEXIT */
	rdmsr
	/* The reply code, and bits 12-29 clear. */
	andl	$0x3fffffff, %eax
	cmpl	$0x005, %eax
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$-1, %eax
	ret
	.size ghcb_msr_cpuid32, . - ghcb_msr_cpuid32

	.globl vc_handler_32bit
	.type vc_handler_32bit, @function
vc_handler_32bit:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	cmpl	$EXIT_CPUID, 16(%esp)
	jne	.Lterminate
	/* An injected #VC may point anywhere: serve it only where CPUID stands. */
	movl	20(%esp), %eax
	cmpb	$0x0f, (%eax)
	jne	.Lterminate
	cmpb	$0xa2, 1(%eax)
	jne	.Lterminate
	movl	12(%esp), %ebx			/* the leaf, kept across the exchanges */

	.irp index, 0, 1, 2, 3
	movl	$\index, %eax
	movl	%ebx, %edx
	call	ghcb_msr_cpuid32
	testl	%eax, %eax
	jnz	.Lterminate
	movl	%edx, (12 - 4 * \index)(%esp)
	.endr

	/* A hypervisor must not talk the guest out of SEV. */
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001f, 12(%esp)
	jb	.Lterminate
1:	cmpl	$0x8000001f, %ebx
	jne	2f
	testl	$2, 12(%esp)
	jz	.Lterminate
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the exit code */
	addl	$2, (%esp)			/* past CPUID */
	iret

.Lterminate:
	movl	$0x100, %eax			/* termination, set 0, code 0 */
	xorl	%edx, %edx
	movl	$MSR_GHCB, %ecx
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9		/* VMGEXIT */
	hlt
	jmp	.Lterminate
	.size vc_handler_32bit, . - vc_handler_32bit

	.section .note.GNU-stack, "", @progbits
