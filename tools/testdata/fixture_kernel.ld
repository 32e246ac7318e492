OUTPUT_FORMAT("elf64-x86-64")
ENTRY(kernel_entry_phys)
PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); percpu PT_LOAD FLAGS(6); late PT_LOAD FLAGS(6); }
SECTIONS
{
  . = 0xFFFFFFFF81000000;
  .text : AT(ADDR(.text) - 0xFFFFFFFF80000000) { *(.text) } :text
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xFFFFFFFF80000000) { *(.data) } :data
  .bss : AT(ADDR(.bss) - 0xFFFFFFFF80000000) { *(.bss) . += 0x1000; } :data
  . = ALIGN(0x200000);
  percpu_load = .;
  .data..percpu 0 : AT(percpu_load - 0xFFFFFFFF80000000) { *(.data..percpu) } :percpu
  . = percpu_load + SIZEOF(.data..percpu);
  . = ALIGN(0x200000) + 0x200000;  /* past the file's end */
  .bss..late : AT(ADDR(.bss..late) - 0xFFFFFFFF80000000) { *(.bss..late) } :late
  kernel_entry_phys = kernel_entry - 0xFFFFFFFF80000000;
  /DISCARD/ : { *(.note*) *(.eh_frame) }
}
