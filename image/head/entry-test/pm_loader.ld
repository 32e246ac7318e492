OUTPUT_FORMAT("elf32-i386")
ENTRY(loader_start)
SECTIONS
{
  . = 0x8000000;	/* 128 MiB: clear of the parts it places, from 1 MiB up */
  .text : { *(.multiboot) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
