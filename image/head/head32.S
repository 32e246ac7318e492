/*
 * 32-bit half of the protected-mode entry: own descriptor table and stack, CPU check, a 4 GiB
 * identity map built where the moved image's page tables will lie, then long mode and
 * head_entry64 (mixed_mode_resume64 for 32-bit firmware). Everything is reached relative to a label of this section, because the part
 * runs at an address known only now.
 *
 * In: ebp = run-time address of head_entry32 (L), esi = boot_param_block.
 */
#include "image/head/layout.h"

	.section .text.head.32, "ax"
	.code32

	.globl head32_body
	.type head32_body, @function
head32_body:
	call 1f
1:	popl %ebx			/* ebx: run-time address of 1b */

	leal (head_gdt - 1b)(%ebx), %eax
	movl %eax, 2(%eax)
	lgdt (%eax)
	movl $SEL_DATA, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	leal (boot_stack_top - 1b)(%ebx), %esp
	pushl $SEL_CODE32
	leal (2f - 1b)(%ebx), %eax
	pushl %eax
	lret
2:
	call idt_install_32bit
	call check_cpu_requirements
	testl %eax, %eax
	jnz halt_forever

	leal (pm_mem_end - 1b)(%ebx), %ecx
	subl %ebp, %ecx
	call head_placement32
	jc halt_forever
	/*
	 * 32-bit firmware gave the image only its own memory, wherever it put it, and the stub
	 * allocates the kernel's destination itself: the tables go into the image's own table
	 * area, also when it lies below 16 MiB, where the raised output address would miss it.
	 */
	cmpb $1, (native_firmware_flag - 1b)(%ebx)
	je 4f
	leal 0xFFF(%ebp), %edx
	andl $-0x1000, %edx
4:

	movl %cr4, %eax
	orl $(CR4_PAE | CR4_SSE), %eax
	movl %eax, %cr4

	/* Encryption bit in the entries' upper halves; edx must survive the call. */
	pushl %edx
	call sev_cbit_position
	popl %edx
	xorl %ecx, %ecx
	testl %eax, %eax
	jz 5f
	movl $1, (sev_status_bits - 1b)(%ebx)
	movl %eax, %ecx
	subl $32, %ecx
	movl $1, %eax
	shll %cl, %eax
	movl %eax, %ecx
5:
	movl %ecx, (head_cbit_high - 1b)(%ebx)

	/* edi = head_ident_tables in the moved image: the first pages of page_table_area. */
	leal (page_table_area - 1b)(%ebx), %edi
	subl %ebp, %edi
	addl %edx, %edi
	pushl %edi
	pushl %edx
	movl $(HEAD_IDENT_TABLE_PAGES * 4096 / 4), %ecx
	xorl %eax, %eax
	rep stosl
	popl %edx
	popl %edi
	movl (head_cbit_high - 1b)(%ebx), %ecx

	/* PML4[0] -> PDPT */
	leal (0x1000 + HEAD_TABLE_FLAGS)(%edi), %eax
	movl %eax, 0(%edi)
	movl %ecx, 4(%edi)
	/* PDPT[0..3] -> the four page directories */
	leal (0x2000 + HEAD_TABLE_FLAGS)(%edi), %eax
	movl %eax, 0x1000(%edi)
	movl %ecx, 0x1004(%edi)
	addl $0x1000, %eax
	movl %eax, 0x1008(%edi)
	movl %ecx, 0x100C(%edi)
	addl $0x1000, %eax
	movl %eax, 0x1010(%edi)
	movl %ecx, 0x1014(%edi)
	addl $0x1000, %eax
	movl %eax, 0x1018(%edi)
	movl %ecx, 0x101C(%edi)
	/* 2048 directory entries of 2 MiB: 0 to 4 GiB. */
	pushl %edi
	leal 0x2000(%edi), %edi
	movl $HEAD_LEAF_FLAGS, %eax
	movl $2048, %edx
6:	movl %eax, 0(%edi)
	movl %ecx, 4(%edi)
	addl $0x200000, %eax
	addl $8, %edi
	decl %edx
	jnz 6b
	popl %edi
	movl %edi, %cr3

	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	wrmsr

	xorl %eax, %eax
	lldt %ax
	movl $SEL_TSS, %eax
	ltr %ax

	call cbit_readback_check32

	pushl $SEL_CODE64
	leal 0x200(%ebp), %eax
	cmpb $1, (native_firmware_flag - 1b)(%ebx)
	je 7f
	leal (mixed_mode_resume64 - 1b)(%ebx), %eax
7:	pushl %eax
	movl $CR0_LONG_MODE, %eax
	movl %eax, %cr0
	lret
	.size head32_body, . - head32_body

/*
 * In: ebp = L, ecx = the part's size in memory, esi = block. Out: edi = output_addr (L aligned
 * up to load_alignment, at least 16 MiB), edx = copy_base; CF set when the moved image would
 * not end by 4 GiB, the reach of the map built here. eax clobbered. A routine of its own so
 * that a test loader can run it on inputs no machine has the memory for.
 */
	.globl head_placement32
	.type head_placement32, @function
head_placement32:
	movl BLOCK_LOAD_ALIGNMENT(%esi), %eax
	decl %eax
	movl %ebp, %edi
	addl %eax, %edi
	jc 9f				/* rounds up to 4 GiB or beyond */
	notl %eax
	andl %eax, %edi
	cmpl $LOWEST_OUTPUT_ADDR, %edi
	jae 1f
	movl $LOWEST_OUTPUT_ADDR, %edi
1:	/* A footprint below the part's size is taken as that size. */
	movl BLOCK_UNPACK_FOOTPRINT(%esi), %eax
	cmpl %ecx, %eax
	jae 2f
	movl %ecx, %eax
2:	/* Ending exactly at 4 GiB wraps the sum to 0 and still fits. */
	movl %edi, %edx
	addl %eax, %edx
	jnc 3f
	testl %edx, %edx
	jnz 9f
3:	subl %ecx, %eax
	leal (%edi, %eax), %edx
	clc
	ret
9:	stc
	ret
	.size head_placement32, . - head_placement32

/*
 * 0 when the processor can run the image, 1 when not. EFLAGS are restored; callee-saved
 * registers survive.
 */
	.globl check_cpu_requirements
	.type check_cpu_requirements, @function
check_cpu_requirements:
	pushfl
	pushl %ebx
	pushl %esi
	pushl %edi
	pushl $0
	popfl

	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb 9f
	cmpl $0x756E6547, %ebx		/* "Genu" */
	jne 2f
	cmpl $0x49656E69, %edx		/* "ineI" */
	jne 2f
	cmpl $0x6C65746E, %ecx		/* "ntel" */
	jne 2f

	/* Late Intel parts may boot with execute-disable switched off: switch it back on. */
	movl $1, %eax
	cpuid
	movl %eax, %esi
	shrl $8, %esi
	andl $0xF, %esi			/* family */
	movl %eax, %ecx
	shrl $16, %ecx
	andl $0xFF0, %ecx
	orl %ecx, %esi			/* extended family above it */
	movl %eax, %edi
	shrl $4, %edi
	andl $0xF, %edi			/* model */
	movl %eax, %ecx
	shrl $12, %ecx
	andl $0xF0, %ecx
	orl %ecx, %edi			/* extended model above it */
	cmpl $6, %esi
	ja 1f
	jb 2f
	cmpl $13, %edi
	jb 2f
1:	movl $0x1A0, %ecx
	rdmsr
	btrl $2, %edx			/* bit 34: execute-disable disable */
	jnc 2f
	wrmsr
2:
	movl $1, %eax
	cpuid
	andl $0x07008161, %edx
	cmpl $0x07008161, %edx
	jne 9f
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb 9f
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx
	jnc 9f
	xorl %eax, %eax
	jmp 8f
9:	movl $1, %eax
8:	popl %edi
	popl %esi
	popl %ebx
	popfl
	ret
	.size check_cpu_requirements, . - check_cpu_requirements

/* The same bytes halt in 32-bit and in 64-bit mode. */
	.globl halt_forever
	.type halt_forever, @function
halt_forever:
1:	hlt
	jmp 1b
	.size halt_forever, . - halt_forever

	.section .data.head, "aw"
	.balign 4
head_cbit_high:
	.long 0
