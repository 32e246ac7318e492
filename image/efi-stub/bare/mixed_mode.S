/*
 * The 32-bit firmware path: compat_entry32 (named by the .compat table), the common part both
 * 32-bit entries share, and the 64-bit resume that head_entry32 jumps to instead of
 * head_entry64 while native_firmware_flag is 0. All of it is position-independent.
 */
#include "image/efi-stub/mixed_mode.h"
#include "image/head/layout.h"

#define EFI_UNSUPPORTED32 0x80000003
#define CR0_PG_BIT 31
#define TEMP_BLOCK_SIZE 4096
#define TEMP_LOAD_ALIGNMENT 0x1000

	.section .text.efi_mixed, "ax"
	.code32
	/* UEFI IA-32 convention: handle and system table on the stack above the return address. */
	.globl compat_entry32
	.type compat_entry32, @function
compat_entry32:
	/* The check keeps EBX, ESI, EDI and EBP: a refusal leaves the firmware's registers whole. */
	call check_cpu_requirements
	testl %eax, %eax
	jnz 1f
	movl 4(%esp), %ecx
	movl 8(%esp), %edx
	jmp mixed_mode_common32
1:	movl $EFI_UNSUPPORTED32, %eax
	ret
	.size compat_entry32, . - compat_entry32

	/* ecx: image handle, edx: system table; handover_block is already set or left 0. */
	.globl mixed_mode_common32
	.type mixed_mode_common32, @function
mixed_mode_common32:
	call 1f
1:	popl %ebx
	sgdtl (mixed_mode_state + MMS_FW_GDTR - 1b)(%ebx)
	sidtl (mixed_mode_state + MMS_FW_IDTR - 1b)(%ebx)
	movw %cs, (mixed_mode_state + MMS_FW_CS - 1b)(%ebx)
	movw %ds, (mixed_mode_state + MMS_FW_DS - 1b)(%ebx)
	movl %esp, (mixed_mode_state + MMS_FW_ESP - 1b)(%ebx)
	movl %ecx, (mixed_mode_state + MMS_FW_IMAGE_HANDLE - 1b)(%ebx)
	movl %edx, (mixed_mode_state + MMS_FW_SYSTEM_TABLE - 1b)(%ebx)
	movb $0, (native_firmware_flag - 1b)(%ebx)

	/*
	 * The temporary block: with this alignment and the part's own size in memory as the
	 * footprint, head_entry32 moves nothing and builds its tables inside the image.
	 */
	subl $TEMP_BLOCK_SIZE, %esp
	movl $TEMP_LOAD_ALIGNMENT, BLOCK_LOAD_ALIGNMENT(%esp)
	leal (pm_mem_end - 1b)(%ebx), %eax
	leal (head_entry32 - 1b)(%ebx), %ecx
	subl %ecx, %eax
	movl %eax, BLOCK_UNPACK_FOOTPRINT(%esp)

	/* The firmware may run with paging on; head_entry32 needs it off (the map is identity). */
	movl %cr0, %eax
	btrl $CR0_PG_BIT, %eax
	movl %eax, %cr0
	movl %esp, %esi
	jmp head_entry32
	.size mixed_mode_common32, . - mixed_mode_common32

	/* Long mode on the head's 4 GiB identity map, CS 0x10. */
	.code64
	.globl mixed_mode_resume64
	.type mixed_mode_resume64, @function
mixed_mode_resume64:
	cld
	/* Back on the firmware's stack above the temporary block, aligned as the ABI needs. */
	movl (mixed_mode_state + MMS_FW_ESP)(%rip), %eax
	andq $-16, %rax
	movq %rax, %rsp
	movl (mixed_mode_state + MMS_FW_IMAGE_HANDLE)(%rip), %ecx
	movl (mixed_mode_state + MMS_FW_SYSTEM_TABLE)(%rip), %edx
	movl (mixed_mode_state + MMS_HANDOVER_BLOCK)(%rip), %eax
	testl %eax, %eax
	jz 2f
	movq %rcx, %rdi
	movq %rdx, %rsi
	movq %rax, %rdx
	call efi_stub_entry
	jmp 3f
2:	/* UEFI x64 convention: handle, table in rcx, rdx; 32 bytes of shadow space. */
	subq $32, %rsp
	call pe_image_entry
3:	hlt
	jmp 3b
	.size mixed_mode_resume64, . - mixed_mode_resume64

	/* Written by the 32-bit entries before the head runs: in the copied, initialised data. */
	.section .data.efi_mixed, "aw"
	.balign 16
	.globl mixed_mode_state
	.type mixed_mode_state, @object
mixed_mode_state:
	.fill MMS_SIZE, 1, 0
	.size mixed_mode_state, . - mixed_mode_state

	.section .note.GNU-stack, "", @progbits
