/*
 * For mixed_mode_test: a fake 32-bit firmware function, a 64-bit caller that reaches it
 * through the real firmware_call32 on a stack below 4 GiB, and stand-ins for what the 32-bit
 * entries lead to. The test links without PIE, so all of it lies below 4 GiB.
 */
	.text
	.code32
	/* The trap handler looks at the machine on the HLT, then lets the function return. */
	.globl fake_fw_function32, fake_fw_checkpoint
fake_fw_function32:
	movw %ds, fake_fw_segments
	movw %es, fake_fw_segments + 2
	movw %fs, fake_fw_segments + 4
	movw %gs, fake_fw_segments + 6
fake_fw_checkpoint:
	hlt
	movl $0x80000005, %eax
	ret

	/* Where the 32-bit entries go on: the block they hand over is kept for the test. */
	.globl head_entry32
head_entry32:
	movl %esi, head_entry32_esi
	hlt
1:	jmp 1b

	/* Nothing here runs them; the entries only refer to them. */
unreached:
	ud2
	.globl head_gdt, boot_stack_top, idt_install_32bit, sev_cbit_position, sev_status_bits
	.globl page_table_area, cbit_readback_check32
	.globl stub_clear_zero_memory, pm_mem_end
	.set head_gdt, unreached
	.set boot_stack_top, unreached
	.set idt_install_32bit, unreached
	.set sev_cbit_position, unreached
	.set sev_status_bits, unreached
	.set page_table_area, unreached
	.set cbit_readback_check32, unreached
	.set stub_clear_zero_memory, unreached
	/* The protected-mode part's size in memory, as the temporary block must carry it. */
	.set pm_mem_end, head_entry32 + 0xD8D000

/*
 * thunk_probe(const thunk_probe_in* in, thunk_probe_out* out): sets the callee-saved
 * registers to the patterns of `in` and DS and ES to its selectors, calls firmware_call32 on
 * in->stack_top with the function and eight arguments of `in` (three of them on the stack),
 * and reports what came back. Afterwards DS and ES are put back as the host had them, and so
 * is the FS base: the thunk's 32-bit half loads the firmware's data selector into FS, and the
 * host keeps its thread data there.
 *   in:  0 stack_top, 8 function, 16 a0 .. 72 a7, 80 rbx, 88 rbp, 96 r12 .. 120 r15,
 *        128 ds, 136 es
 *   out: 0 rax, 8 rbx, 16 rbp, 24 r12 .. 48 r15, 56 rsp before the call, 64 rsp after it,
 *        72 ss before, 80 ss, 88 ds, 96 es after it
 */
	.code64
	.globl thunk_probe
thunk_probe:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, probe_saved_rsp(%rip)
	movq %rsi, probe_out(%rip)
	movw %ds, probe_saved_ds(%rip)
	movw %es, probe_saved_es(%rip)
	movq %rdi, %rax
	movq 0(%rax), %rsp
	subq $8, %rsp
	pushq 72(%rax)
	pushq 64(%rax)
	pushq 56(%rax)
	movq 80(%rax), %rbx
	movq 88(%rax), %rbp
	movq 96(%rax), %r12
	movq 104(%rax), %r13
	movq 112(%rax), %r14
	movq 120(%rax), %r15
	movl 128(%rax), %r10d
	movl %r10d, %ds
	movl 136(%rax), %r10d
	movl %r10d, %es
	movq 8(%rax), %rdi
	movq 16(%rax), %rsi
	movq 24(%rax), %rdx
	movq 32(%rax), %rcx
	movq 40(%rax), %r8
	movq 48(%rax), %r9
	movq %rsp, probe_rsp_before(%rip)
	movw %ss, probe_ss_before(%rip)
	call firmware_call32
	movq %rsp, probe_rsp_after(%rip)
	movq probe_out(%rip), %rdi
	movzwl probe_ss_before(%rip), %ecx
	movq %rcx, 72(%rdi)
	movl %ss, %ecx
	movq %rcx, 80(%rdi)
	movl %ds, %ecx
	movq %rcx, 88(%rdi)
	movl %es, %ecx
	movq %rcx, 96(%rdi)
	movw probe_saved_ds(%rip), %ds
	movw probe_saved_es(%rip), %es
	movq %rax, 0(%rdi)
	movq %rbx, 8(%rdi)
	movq %rbp, 16(%rdi)
	movq %r12, 24(%rdi)
	movq %r13, 32(%rdi)
	movq %r14, 40(%rdi)
	movq %r15, 48(%rdi)
	movq probe_rsp_before(%rip), %rax
	movq %rax, 56(%rdi)
	movq probe_rsp_after(%rip), %rax
	movq %rax, 64(%rdi)
	movl $158, %eax			/* arch_prctl */
	movl $0x1002, %edi		/* ARCH_SET_FS */
	movq probe_fs_base(%rip), %rsi
	syscall
	movq probe_saved_rsp(%rip), %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret

/*
 * resume_probe(): runs mixed_mode_resume64 as head_entry32 would reach it; the stand-ins of
 * what it continues in note their registers (resume_seen: rsp, rdi, rsi, rdx, rcx, which) and
 * come back here.
 */
	.globl resume_probe, efi_stub_entry, pe_image_entry
resume_probe:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, probe_saved_rsp(%rip)
	jmp mixed_mode_resume64
efi_stub_entry:
	movq $1, resume_seen + 40(%rip)
	jmp 1f
pe_image_entry:
	movq $2, resume_seen + 40(%rip)
1:	movq %rsp, resume_seen(%rip)
	movq %rdi, resume_seen + 8(%rip)
	movq %rsi, resume_seen + 16(%rip)
	movq %rdx, resume_seen + 24(%rip)
	movq %rcx, resume_seen + 32(%rip)
	movq probe_saved_rsp(%rip), %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret

	.data
	.balign 8
	.globl resume_seen
resume_seen:
	.fill 6, 8, 0
	.globl probe_fs_base, head_entry32_esi, fake_fw_segments
fake_fw_segments:
	.fill 4, 2, 0
probe_fs_base:
	.quad 0
probe_saved_rsp:
	.quad 0
probe_out:
	.quad 0
probe_rsp_before:
	.quad 0
probe_rsp_after:
	.quad 0
head_entry32_esi:
	.long 0
probe_saved_ds:
	.word 0
probe_saved_es:
	.word 0
probe_ss_before:
	.word 0

	/* The stub's zero-initialised memory, as the 32-bit handover entry clears it. */
	.bss
	.balign 16
	.globl _bss_start, _bss_end
_bss_start:
	.fill 256, 1, 0
_bss_end:

	.section .note.GNU-stack, "", @progbits
