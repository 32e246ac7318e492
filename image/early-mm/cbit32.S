/*
 * Encryption-bit position and the read-back check of the 32-bit entry. Both keep every
 * register but EAX, ECX and EDX.
 */
#define MSR_SEV_STATUS	0xC0010131
#define CPUID_SEV_LEAF	0x8000001f

	.section .text.head.cbit32, "ax"
	.code32

/* EAX = the encryption bit's position, or 0 when this is not an SEV guest. */
	.globl sev_cbit_position
	.type sev_cbit_position, @function
sev_cbit_position:
	pushl	%ebx
	movl	$0x80000000, %eax
	cpuid
	cmpl	$CPUID_SEV_LEAF, %eax
	jb	1f
	movl	$CPUID_SEV_LEAF, %eax
	cpuid
	btl	$1, %eax			/* SEV supported */
	jnc	1f
	andl	$0x3f, %ebx
	pushl	%ebx
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	popl	%ecx
	btl	$0, %eax			/* SEV active */
	jnc	1f
	movl	%ecx, %eax
	popl	%ebx
	ret
1:	xorl	%eax, %eax
	popl	%ebx
	ret
	.size sev_cbit_position, . - sev_cbit_position

/*
 * Called with CR3 holding the new tables, CR4.PAE and EFER.LME set and paging off: two
 * random words written straight to memory must read back unchanged through the new
 * tables, else the tables map memory without encryption and the processor stops here.
 */
	.globl cbit_readback_check32
	.type cbit_readback_check32, @function
cbit_readback_check32:
	pushl	%ebx
	pushl	%esi
	call	1f
1:	popl	%ebx
	cmpl	$0, (sev_status_bits - 1b)(%ebx)
	je	9f
2:	rdrand	%eax
	jnc	2b
3:	rdrand	%edx
	jnc	3b
	movl	%eax, (cbit_check_word - 1b)(%ebx)
	movl	%edx, (cbit_check_word + 4 - 1b)(%ebx)
	movl	%cr0, %esi
	movl	$0x80000001, %ecx		/* PE and PG: compatibility mode on the new tables */
	movl	%ecx, %cr0
	cmpl	(cbit_check_word - 1b)(%ebx), %eax
	jne	8f
	cmpl	(cbit_check_word + 4 - 1b)(%ebx), %edx
	jne	8f
	movl	%esi, %cr0
9:	popl	%esi
	popl	%ebx
	ret
8:	hlt
	jmp	8b
	.size cbit_readback_check32, . - cbit_readback_check32

	.section .note.GNU-stack, "", @progbits
