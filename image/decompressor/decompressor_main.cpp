/*
 * Runs the steps from the loader's parameter block to the kernel's entry address. The block is
 * sanitised before its display data is read, and the console comes up early so that later failures
 * can be printed. The heap gets its arena before placement and unpacking. The chosen addresses are
 * checked before anything is unpacked, and a failed check ends in fatal_error, which does not
 * return.
 */
#include "image/decompressor/decompressor_main.h"

#include "image/decompressor/console.h"
#include "image/decompressor/heap.h"
#include "image/decompressor/heap_arena.h"
#include "image/decompressor/serial.h"
#include "image/decompressor/unpack.h"
#include "image/early-mm/idt.h"
#include "image/format/param_block.h"
#include "image/guest/tdx.h"
#include "image/placement/kaslr.h"
#include "image/placement/rsdp.h"

namespace {

constexpr u64 two_mib_mask = 0x1FFFFF;
constexpr u64 default_virt_addr = 0x1000000;
constexpr u64 kernel_mapping_size = 0x40000000;
constexpr u64 highest_heap_address = 0x3FFFFFFFFFFF;

constexpr u64 colour_text_memory = 0xB8000;
constexpr u32 colour_crtc_port = 0x3D4;
constexpr u64 mono_text_memory = 0xB0000;
constexpr u32 mono_crtc_port = 0x3B4;

// Scratch page of the sanitise rule, in the zero-initialised memory; the heap arena follows.
alignas(4096) boot_param_block block_scratch;

void setup_screen(const display_info& display) {
  bool mono = display.bios_video_mode == display::video_mode_mono_text;
  screen_crtc_port = mono ? mono_crtc_port : colour_crtc_port;
  screen_memory = mono ? mono_text_memory : colour_text_memory;
  screen_cols = display.text_cols;
  screen_rows = display.text_rows;
  // A geometry from the loader that does not fit the text buffer would have console_write
  // store past it; such a screen stays off.
  if (u64(screen_cols) * screen_rows * 2 > text_buffer_bytes) screen_cols = screen_rows = 0;
}

}  // namespace

u64 kernel_output_footprint(u32 unpacked, u64 mem_size) {
  // The sum rounds up and the mask drops the remainder: 0x200001 becomes 0x400000, while 0x200000
  // stays as it is.
  u64 larger = unpacked > mem_size ? unpacked : mem_size;
  return (larger + two_mib_mask) & ~two_mib_mask;
}

extern "C" u64 decompressor_main(boot_param_block* block, u64 output) {
  block->header.load_mode_flags &= u8(~hdr::load_randomized);
  param_block_ptr = block;
  sanitise_param_block(block, &block_scratch);

  setup_screen(block->display);
  // Installed before the probe, so that hooks it puts in for a trust domain are not overwritten,
  // and before any output, which would call a null slot.
  port_hook_table.read_byte = cpu_port_read_byte;
  port_hook_table.write_byte = cpu_port_write_byte;
  port_hook_table.write_word = cpu_port_write_word;
  tdx_guest_probe();
  serial_console_from_cmdline();

  block->rsdp_location = locate_rsdp();
  heap_setup_arena();

  u64 virt_addr = default_virt_addr;
  u64 footprint = kernel_output_footprint(unpacked_length, kernel_mem_size);
  // Both addresses are passed by pointer and may come back changed, so the checks below must
  // follow this call.
  kaslr_select_addresses(reinterpret_cast<u64>(packed_kernel_start), &output, footprint,
                         &virt_addr);

  if (output & two_mib_mask) fatal_error("Destination physical address inappropriately aligned");
  if (virt_addr & two_mib_mask) fatal_error("Destination virtual address inappropriately aligned");
  if (decompressor_heap.arena_base > highest_heap_address) fatal_error("Destination address too large");
  // Compared without the sum, which a huge offset from placement would wrap.
  if (footprint > kernel_mapping_size || virt_addr > kernel_mapping_size - footprint)
    fatal_error("Destination virtual address is beyond the kernel mapping area");

  // The result is an offset from the start of the output, so the entry address is based on output
  // and not on virt_addr.
  s64 entry_offset = unpack_kernel_image(output, virt_addr, fatal_error);
  idt_release();
  return output + u64(entry_offset);
}
