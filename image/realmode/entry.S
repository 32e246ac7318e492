// The loader enters at 0x200 with DS = the setup segment; the header around it is the
// loader's interface (the image builder writes the final values over these defaults).
	.code16
	.section ".header", "a"
	.byte	39			# 0x1F1 setup sectors
	.word	1			# 0x1F2
	.long	0			# 0x1F4 protected-mode paragraphs
	.word	0			# 0x1F8
	.word	0xFFFF			# 0x1FA video mode request
	.word	0			# 0x1FC
	.word	0xAA55			# 0x1FE
	.globl	realmode_entry
realmode_entry:				# 0x200
	.byte	0xEB, 0x6A		# short jump to realmode_start
	.ascii	"HdrS"			# 0x202
	.word	0x020F			# 0x206 protocol version
	.long	0			# 0x208 pre-switch hook
	.word	0x1000			# 0x20C
	.word	0			# 0x20E version text offset
	.byte	0			# 0x210 loader id
	.byte	1			# 0x211 load flags
	.word	0x8000			# 0x212 old command-line move size
	.long	0x100000		# 0x214 protected-mode entry
	.long	0, 0, 0			# 0x218 initrd address, size, reserved
	.word	realmode_image_end + 0x200	# 0x224 heap limit
	.byte	0, 0			# 0x226
	.long	0			# 0x228 command line
	.long	0x7FFFFFFF		# 0x22C
	.long	0x200000		# 0x230
	.byte	1, 21			# 0x234
	.word	0x7F			# 0x236
	.long	2047			# 0x238
	.long	0			# 0x23C
	.quad	0			# 0x240
	.long	0, 0			# 0x248 packed kernel offset, length
	.quad	0			# 0x250
	.quad	0x1000000		# 0x258
	.long	0, 0, 0			# 0x260

	.section ".entrytext", "ax"
	.globl	realmode_start
realmode_start:				# 0x26C
	movw	%ds, %ax
	movw	%ax, %es
	cld

	movw	%sp, %dx		# SS = DS: the loader's stack stays
	movw	%ss, %bx
	cmpw	%ax, %bx
	je	3f
	movw	$realmode_image_end, %dx
	testb	$0x80, 0x211		# heap limit valid?
	jz	2f
	movw	0x224, %bx
	cmpw	%dx, %bx		# a limit inside the setup would put the stack over it
	jb	2f
	movw	%bx, %dx
2:	addw	$0x400, %dx
	jnc	3f
	xorw	%dx, %dx
3:	andw	$~3, %dx
	jnz	4f
	movw	$0xFFFC, %dx
4:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	pushw	%ds			# CS := DS
	pushw	$5f
	lretw
5:
	cmpl	$0x5A5AAA55, realmode_tail_signature
	jne	no_signature

	movw	$realmode_work_start, %di
	movw	$realmode_image_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep; stosl
	calll	realmode_main
	jmp	realmode_halt_forever

no_signature:				# short load: BIOS screen only, nothing is set up
	movw	$no_signature_text, %si
6:	lodsb
	orb	%al, %al
	jz	8f
	cmpb	$10, %al
	jne	7f
	movw	$0x0E0D, %ax
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	movb	$10, %al
7:	movb	$0x0E, %ah
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	jmp	6b
8:	hlt
	jmp	8b

no_signature_text:
	.asciz	"\007No setup signature found...\n"

	.section ".signature", "a"
	.globl	realmode_tail_signature
realmode_tail_signature:
	.long	0x5A5AAA55

	.section .note.GNU-stack, "", @progbits
