/*
 * Symbols the LZ4 library's object imports beyond the string routines and the heap. Of them the
 * safe block decoder, the only part the image calls, reaches __stack_chk_fail alone: the
 * allocator serves the library's streaming state. A canary mismatch means the decode ran over
 * its own stack frame; nothing after it can be trusted, so it stops the boot.
 * Assembled outside the bare libraries, whose check rejects any stack-protector symbol.
 */
	.section .text.lz4_imports, "ax"
	.code64
	.globl calloc
	.hidden calloc
	.type calloc, @function
calloc:
	xorl %eax, %eax
	ret
	.size calloc, . - calloc

	.globl __stack_chk_fail
	.hidden __stack_chk_fail
	.type __stack_chk_fail, @function
__stack_chk_fail:
	andq $-16, %rsp
	leaq stack_smashed(%rip), %rdi
	call fatal_error
	.size __stack_chk_fail, . - __stack_chk_fail

	.section .rodata.lz4_imports, "a"
stack_smashed:
	.asciz "Kernel decoder stack check failed"

	.section .note.GNU-stack, "", @progbits
