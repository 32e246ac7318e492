// Any command line: the serial console reads its options without reading past a value's
// buffer or the line, and programs at most one UART with a 16-bit base.
#include <cstdlib>
#include <cstring>

#include "image/decompressor/console.h"
#include "image/decompressor/serial.h"
#include "image/format/param_block.h"
#include "testing/fakes/fake_hw.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  constexpr u64 line_at = 0x10000;
  fake::reset();
  static boot_param_block block;
  block = {};
  param_block_ptr = &block;
  port_hook_table = {cpu_port_read_byte, cpu_port_write_byte, cpu_port_write_word};
  early_serial_port = 0;
  if (size > 2047) size = 2047;
  u8* line = fake::phys_add(line_at, size + 1);
  std::memcpy(line, data, size);
  block.header.cmdline_addr_lo = u32(line_at);
  // The divisor latch answers with the first input byte, so both rate paths are reached.
  u8 latch = size ? data[0] : 0;
  fake::io().read_handler = [latch](u16, int) -> u32 { return latch; };
  serial_console_from_cmdline();
  if (early_serial_port > 0xFFFF) std::abort();
  param_block_ptr = nullptr;
  return 0;
}
