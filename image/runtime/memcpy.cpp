// memcpy alone in its object: its overlap warning needs the console, and code that links
// only the other routines should not have to bring one.
#include "image/decompressor/console.h"
#include "image/runtime/string.h"

namespace rt {

void* memcpy(void* dest, const void* src, usize n) {
  auto* d = static_cast<u8*>(dest);
  auto* s = static_cast<const u8*>(src);
  if (s < d && usize(d - s) < n) print_warning("Avoiding potentially unsafe overlapping memcpy()!");
  return memmove(dest, src, n);
}

}  // namespace rt
