/*
 * Symbols the LZ4 library's object imports beyond the string routines and the heap. Its fast
 * block decoder, the only part the image calls, reaches neither: the allocator serves the
 * library's streaming state, and the stack-protector check sits in its other functions.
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
	leaq stack_smashed(%rip), %rdi
	call fatal_error
	.size __stack_chk_fail, . - __stack_chk_fail

	.section .rodata.lz4_imports, "a"
stack_smashed:
	.asciz "stack protector check failed"

	.section .note.GNU-stack, "", @progbits
