// Load options of any bytes: the command line is NUL-terminated, at most 2047 bytes, valid
// UTF-8, and unwrapping never points outside the options.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/efi-stub/load_options.h"
#include "image/efi-stub/log.h"
#include "testing/fakes/fake_firmware.h"

namespace {

// A structural check: the lead byte sets the length and the bytes after it must have the form
// 10xxxxxx.
bool valid_utf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // The lead byte's top bits give the length: 0xE2 >> 4 is 14, so 3 bytes. A stray continuation
    // byte such as 0x80 matches no pattern, gives 0 and is refused.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto& f = fake_efi::make();
  stub_log_threshold = 0;  // keep the console quiet
  f.load_options.assign(data, data + size);
  // Empty input is passed as a null pointer with size 0.
  const u64 p = size ? reinterpret_cast<u64>(f.load_options.data()) : 0;
  const u32 n = static_cast<u32>(size);
  std::memcpy(f.loaded_image + efi_loaded_image::load_options.off64, &p, 8);
  std::memcpy(f.loaded_image + efi_loaded_image::load_options_size.off64, &n, 4);

  const void* opt = size ? f.load_options.data() : nullptr;
  u32 optsize = n;
  unwrap_efi_load_option(&opt, &optsize);
  if (opt) {
    const auto* o = static_cast<const unsigned char*>(opt);
    // The end may equal the end of the input, since empty optional data at the tail is legal.
    if (o < f.load_options.data() || o + optsize > f.load_options.data() + size) std::abort();
  }

  int out = 0;
  // The conversion starts from the image record, not from the pointer unwrapped above.
  const char* line = cmdline_from_load_options(reinterpret_cast<u64>(f.loaded_image), &out);
  if (!line) std::abort();
  const size_t len = std::strlen(line);
  // The reported size counts the terminator, so an empty line must report 1.
  if (len > 2047 || out != static_cast<int>(len) + 1) std::abort();
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(line), len)) std::abort();
  return 0;
}
