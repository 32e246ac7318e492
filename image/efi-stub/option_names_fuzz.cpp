// Load options of any bytes, scanned for "initrd=" names: every name is at most 255 units, free
// of "/" and of the units that end a name, every step consumes text, and the scan never reads
// outside the options (the sanitizers watch that).
#include <cstdlib>
#include <vector>

#include "image/efi-stub/option_names.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static const u16 option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
  // A copy of exactly the given bytes, so that a read past them is caught.
  std::vector<u8> text(data, data + size);
  option_text rest{text.data(), size / 2};
  u16 name[option_name_units + 1];
  while (true) {
    name[option_name_units] = 0xBEEF;  // a guard just past the buffer
    const u64 before = rest.units;
    if (!next_option_name(&rest, option, 7, name)) break;
    if (rest.units >= before || rest.text < text.data() ||
        rest.text + 2 * rest.units != text.data() + 2 * (size / 2))
      std::abort();
    if (name[option_name_units] != 0xBEEF) std::abort();
    u64 n = 0;
    while (n < option_name_units && name[n]) {
      if (name[n] == '/' || name[n] == ' ' || name[n] == '\n') std::abort();
      ++n;
    }
    if (n >= option_name_units) std::abort();
  }
  return 0;
}
