// The setup's number parsers: the strict parse agrees with the lenient one whenever it
// accepts, and neither reads past the terminator.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/realmode/rmstring.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  unsigned bases[] = {0, 8, 10, 16};
  unsigned base = bases[data[0] & 3];
  std::vector<char> text(data + 1, data + size);
  text.push_back(0);
  const char* s = text.data();
  const char* end = nullptr;
  u64 lenient = realmode_strtoull(s, &end, base);
  if (end < s || end > s + std::strlen(s)) abort();
  u64 strict = 0;
  int r = realmode_parse_u64_strict(s, base, &strict);
  if (r != 0 && r != -22 && r != -34) abort();
  if (r == 0 && strict != realmode_strtoull(s + (*s == '+'), nullptr, base)) abort();
  (void)lenient;
  u32 narrow = 0;
  int r32 = realmode_parse_ulong_strict(s, base, &narrow);
  if (r == 0 && (strict >> 32) == 0 && (r32 != 0 || narrow != u32(strict))) abort();
  if (r == 0 && (strict >> 32) != 0 && r32 != -34) abort();
  return 0;
}
