/* The setup segment: offsets are file offsets of the image. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(realmode_entry)

SECTIONS
{
	. = 0;
	.sector0 : { BYTE(0); . = 0x1F1; }          /* written by the image builder */
	.header : { KEEP(*(.header)) }
	ASSERT(realmode_entry == 0x200, "the entry jump must sit at 0x200")
	ASSERT(. == 0x26C, "the header must end at 0x26B")

	.entrytext : { KEEP(*(.entrytext)) }
	ASSERT(realmode_start == 0x26C, "the entry jump lands at 0x26C")
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	realmode_code_end = .;
	ASSERT(realmode_code_end <= 0x4000, "setup code and data overrun the .compat area")

	. = 0x4000;
	.compat : { BYTE(0); . = 0x4C0; }            /* table written by the image builder */
	.version : { BYTE(0); . = 0x4658 - 0x44C0; }  /* version text written by the builder */
	.signature : { KEEP(*(.signature)) }
	ASSERT(realmode_tail_signature == 0x4658, "the tail signature must sit at 0x4658")
	ASSERT(. == 0x465C, "the tail signature is the last initialised word")

	realmode_work_start = .;
	.bss (NOLOAD) : {
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(16);
		realmode_image_end = .;
	}
	ASSERT(realmode_image_end <= 0x8000, "the work area leaves no room for stack and heap")

	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.init_array*) *(.ctors*) }
}
