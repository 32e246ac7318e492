// The setup's command-line readers on arbitrary lines: lookups, the serial console forms and
// the "edd" modes must stay inside their buffers and choose only real ports.
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/realmode/block.h"
#include "image/realmode/realmode.h"
#include "testing/fakes/bios_gate_fake.h"
#include "testing/fakes/realmode_machine_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 4000) return 0;
  rm_machine_reset();
  bios_fake_reset();
  // Zero bytes follow the input, so a line without a NUL of its own ends there.
  u32 at = 0x30000 - u32(size);
  rm_machine().put_phys(at, data, size);
  blk::put32(blk::cmdline_addr_lo, at);
  blk::put8(blk::load_mode_flags, 0x81);
  realmode_heap_end = 0xA000;

  const char* names[] = {"earlyprintk", "console", "edd", "", "a"};
  for (const char* name : names)
    for (int bufsize : {0, 1, 8, 32}) {
      char buf[40];
      std::memset(buf, 0x7F, sizeof buf);
      int n = realmode_cmdline_get_value_at(at, name, buf, bufsize);
      if (bufsize) {
        size_t len = strnlen(buf, sizeof buf);
        if (len >= size_t(bufsize)) abort();
        if (n >= 0 && len != size_t(n < bufsize - 1 ? n : bufsize - 1)) abort();
      }
      if (buf[bufsize ? bufsize : 0] != 0x7F && bufsize) abort();
    }
  int pos = realmode_cmdline_has_word_at(at, "quiet");
  if (pos < 0 || u32(pos) > size) abort();

  realmode_serial_console_from_cmdline();
  if (realmode_serial_port > 0xFFF8) abort();
  probe_bios_disks();
  if (blk::get8(blk::edd_record_count) > 6) abort();
  return 0;
}
