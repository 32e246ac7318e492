/*
 * The protected-mode part. It is linked at 0 and runs wherever a loader put it: all code is
 * position-independent, and check-pm-image rejects any absolute or dynamic relocation.
 *
 *   0x000  head_entry32            entered in 32-bit protected mode
 *   0x200  head_entry64            entered in 64-bit mode
 *   0x2CC  packed kernel           the LZ4 frame and its size trailer
 *          code, read-only data, initialised data   (copied by head_entry64; ends the file)
 *          zero-initialised memory, boot stack      (cleared by copied_image_entry)
 *          page_table_area, paging_switch_page      (spared by the clearing: the head builds
 *                                                    its tables there before the copy)
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(head_entry32)

BOOT_STACK_SIZE = 0x8000;
PAGE_TABLE_PAGES = 32;

SECTIONS
{
  . = 0;
  _head = .;
  .head : {
    KEEP(*(.head.entry))
    packed_kernel_start = .;
    KEEP(*(.head.packed))
    packed_kernel_end = .;
  }
  .text : {
    *(.text.head .text.head.*)
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  . = ALIGN(4096);
  pm_data_start = .;
  .data : {
    *(.data .data.*)
    . = ALIGN(16);
  }
  _initialised_end = .;
  pm_file_end = .;

  .bss (NOLOAD) : ALIGN(16) {
    _bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    boot_stack_bottom = .;
    . += BOOT_STACK_SIZE;
    boot_stack_top = .;
    _bss_end = .;
  }
  .pgtable (NOLOAD) : ALIGN(4096) {
    page_table_area = .;
    . += PAGE_TABLE_PAGES * 4096;
    paging_switch_page = .;
    . += 4096;
  }
  pm_mem_end = .;

  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }
  /DISCARD/ : {
    *(.comment) *(.eh_frame*) *(.note*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash)
    *(.gnu.hash) *(.rela.dyn) *(.rela.plt) *(.plt) *(.plt.*) *(.init_array*) *(.fini_array*)
    *(.ctors*) *(.dtors*)
  }
}

ASSERT(head_entry32 == 0, "head_entry32 must be the first byte of the protected-mode part")
ASSERT(head_entry64 - head_entry32 == 0x200, "head_entry64 must lie 0x200 bytes after head_entry32")
ASSERT(packed_kernel_start - head_entry32 == 0x2CC, "the packed kernel must start at offset 0x2CC")
ASSERT(packed_kernel_end - packed_kernel_start == packed_length_abs,
       "the packed kernel's size differs from its build constant")
ASSERT(paging_toggle_epilogue - paging_toggle_trampoline == 0x1D,
       "the paging switch's 64-bit epilogue must start at 0x1D")
ASSERT(paging_toggle_32 - paging_toggle_trampoline == 0x2F,
       "the paging switch's 32-bit part must start at 0x2F")
ASSERT(paging_toggle_patch_field - paging_toggle_trampoline == 0x60,
       "the paging switch's far-jump offset must lie at 0x60")
ASSERT(trampoline_patch_offset - paging_toggle_trampoline == 0x66,
       "the paging switch's patch offset must lie at 0x66")
ASSERT(paging_toggle_trampoline + 0xA0 <= pm_file_end, "copiers of the paging switch read 0xA0 bytes of the image")
ASSERT(_initialised_end % 8 == 0, "the copied part must be a whole number of 8-byte words")
ASSERT((_bss_end - _bss_start) % 8 == 0, "the cleared part must be a whole number of 8-byte words")
ASSERT(boot_stack_top % 16 == 0, "the boot stack must be 16-byte aligned")
ASSERT(page_table_area % 4096 == 0, "page_table_area must be page aligned")
ASSERT(page_table_area >= _bss_end, "page_table_area must lie beyond the cleared memory")
ASSERT(SIZEOF(.pgtable) == (PAGE_TABLE_PAGES + 1) * 4096, "page_table_area and the paging page")
