/* The probe kernel in the kernel format: linked at virtual 0xFFFFFFFF81000000, loaded from physical
   16 MiB, five 2 MiB-aligned LOAD segments (code; read-only data with the check table; data and
   zero-initialised memory; per-processor data linked at virtual 0; memory only, past the file's
   end), entry given as its physical address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT = 0xFFFFFFFF81000000;
KERNEL_PHYS = 0x1000000;
ENTRY(probe_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  percpu PT_LOAD FLAGS(6);
  late PT_LOAD FLAGS(6);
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
    __data_start_probe = .;
    *(.data .data.[!.]*)	/* .data..percpu has a segment of its own */
  } :data
  .bss : AT(ADDR(.bss) - KERNEL_VIRT + KERNEL_PHYS) {
    __bss_start = .;
    *(.bss .bss.[!.]*)	/* as has .bss..late */
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } :data

  . = ALIGN(0x200000);
  probe_percpu_load = .;
  .data..percpu 0 : AT(probe_percpu_load - KERNEL_VIRT + KERNEL_PHYS) {
    *(.data..percpu)
  } :percpu
  . = probe_percpu_load + SIZEOF(.data..percpu);

  /* A gap keeps the memory-only segment past the file's end, whatever the file holds after the
     per-processor bytes. */
  . = ALIGN(0x200000) + 0x200000;
  .bss..late : AT(ADDR(.bss..late) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.bss..late)
  } :late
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
ASSERT(probe_percpu_field64 == 0x08, "keep in step with PROBE_PERCPU_FIELD64")
ASSERT(probe_percpu_field_pc == 0x10, "keep in step with PROBE_PERCPU_FIELD_PC")
