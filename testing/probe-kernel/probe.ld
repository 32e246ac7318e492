/* The probe kernel in the kernel format: linked at virtual 0xFFFFFFFF81000000, loaded from physical
   16 MiB, three 2 MiB-aligned LOAD segments (code; read-only data with the check table; data and
   zero-initialised memory), entry given as its physical address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT = 0xFFFFFFFF81000000;
KERNEL_PHYS = 0x1000000;
ENTRY(probe_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = KERNEL_VIRT;
  _text = .;
  .text : AT(ADDR(.text) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.text.entry)
    *(.text .text.*)
  } :text

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.rodata .rodata.*)
  } :rodata

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - KERNEL_VIRT + KERNEL_PHYS) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } :data
  _end = .;

  /DISCARD/ : {
    *(.note .note.*)
    *(.comment)
    *(.eh_frame .eh_frame_hdr)
    *(.init_array .ctors .dtors .fini_array)
  }
}

probe_entry_phys = probe_entry - KERNEL_VIRT + KERNEL_PHYS;
probe_fixed_target = 0x2000;
ASSERT(probe_entry == KERNEL_VIRT, "the entry must open the kernel")
ASSERT(probe_fixed_target == 0x2000, "keep in step with PROBE_FIXED_TARGET")
