// strtoull and parse_u64_strict against exact wide arithmetic: strtoull wraps, the strict
// parser reports -34 exactly when the digits exceed 64 bits and -22 for a malformed text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/runtime/string.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the digits start, counted from the text handed to choose, and the base they are read in.
struct model {
  size_t digits_at;
  int base;
};

model choose(const char* s, int base) {
  if (base == 0) {
    if (s[0] != '0') return {0, 10};
    if ((s[1] == 'x' || s[1] == 'X') && digit(s[2]) >= 0) return {2, 16};
    return {0, 8};
  }
  // Unlike base 0, an explicit 16 skips the prefix without looking for a digit after it: "0xg"
  // yields offset 2 and no digits.
  if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return {2, 16};
  return {0, base};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Besides the usual bases, the table holds ones above 16, where digits still end at f, and 1 and
  // -5, where 1 accepts only zeros and -5 accepts nothing.
  static const int bases[] = {0, 0, 10, 16, 8, 2, 1, 17, 36, 1000, -5, 3};
  int base = bases[data[0] % (sizeof bases / sizeof bases[0])];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  char* s = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(s, text.c_str(), text.size() + 1);

  // Lenient.
  model m = choose(s, base);
  unsigned __int128 exact = 0;
  bool over = false;
  u64 wrapped = 0;
  size_t i = m.digits_at;
  for (; m.base > 0 && digit(s[i]) >= 0 && digit(s[i]) < m.base; i++) {
    wrapped = wrapped * u64(m.base) + u64(digit(s[i]));
    // Accumulation stops once the value passes 64 bits. Until then it is below 2^64, so one more
    // step with a base up to 1000 fits easily in 128 bits.
    if (!over) {
      exact = exact * unsigned(m.base) + unsigned(digit(s[i]));
      if (exact > ~u64(0)) over = true;
    }
  }
  char* end = nullptr;
  check(rt::strtoull(s, &end, base) == wrapped);
  check(end == s + i);

  // Strict.
  const char* t = s + (s[0] == '+');
  model sm = choose(t, base);
  exact = 0;
  over = false;
  size_t j = sm.digits_at, ndigits = 0;
  for (; sm.base > 0 && digit(t[j]) >= 0 && digit(t[j]) < sm.base; j++, ndigits++) {
    if (!over) {
      exact = exact * unsigned(sm.base) + unsigned(digit(t[j]));
      if (exact > ~u64(0)) over = true;
    }
  }
  size_t k = j + (t[j] == '\n');
  // Overflow is reported before missing digits, and those before a bad tail. For "12\n\n", j is 2
  // and k is 3, and the second line feed gives -22.
  int want = over ? -34 : !ndigits ? -22 : t[k] ? -22 : 0;
  u64 v = 0x1234;
  int rc = parse_u64_strict(s, base, &v);
  check(rc == want);
  // On failure the preset 0x1234 must still be there.
  check(rc == 0 ? v == u64(exact) : v == 0x1234);

  std::free(s);
  return 0;
}
