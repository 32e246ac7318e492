#include "image/runtime/string.h"

namespace {

// Value of a digit byte; false for a byte that is no digit in any base. (A sentinel value
// would pass as a digit in the bases above 16.)
bool digit_value(char c, unsigned& d) {
  if (c >= '0' && c <= '9') return d = unsigned(c - '0'), true;
  if (c >= 'a' && c <= 'f') return d = unsigned(c - 'a' + 10), true;
  if (c >= 'A' && c <= 'F') return d = unsigned(c - 'A' + 10), true;
  return false;
}

bool is_hex_digit(char c) {
  unsigned d;
  return digit_value(c, d);
}

bool is_x(char c) { return c == 'x' || c == 'X'; }

// Picks the base and steps over a "0x" prefix where it belongs.
const char* choose_base(const char* s, int& base) {
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      base = 8;
      if (is_x(s[1]) && is_hex_digit(s[2])) {
        base = 16;
        s += 2;
      }
    }
  } else if (base == 16 && s[0] == '0' && is_x(s[1])) {
    s += 2;
  }
  return s;
}

bool digit_in_base(char c, int base, unsigned& d) {
  return digit_value(c, d) && base > 0 && d < unsigned(base);
}

}  // namespace

namespace rt {

unsigned long long strtoull(const char* s, char** end, int base) {
  s = choose_base(s, base);
  u64 value = 0;
  unsigned d;
  while (digit_in_base(*s, base, d)) {
    value = value * u64(base) + d;
    s++;
  }
  if (end) *end = const_cast<char*>(s);
  return value;
}

}  // namespace rt

int parse_u64_strict(const char* s, int base, u64* result) {
  if (*s == '+') s++;
  s = choose_base(s, base);
  u64 value = 0;
  unsigned d;
  int digits = 0;
  bool overflow = false;
  while (digit_in_base(*s, base, d)) {
    // The exact test for every base: value * base + d fits in 64 bits exactly when value is
    // at most (max - d) / base. (A cheap pre-check on the top nibble holds only up to base 16.)
    if (value > (~0ull - d) / u64(base)) overflow = true;
    value = value * u64(base) + d;
    digits++;
    s++;
  }
  if (overflow) return -34;
  if (!digits) return -22;
  if (*s == '\n') s++;
  if (*s) return -22;
  *result = value;
  return 0;
}

int parse_ulong_strict(const char* s, int base, unsigned long* result) {
  static_assert(sizeof(unsigned long) == sizeof(u64));
  u64 v;
  int rc = parse_u64_strict(s, base, &v);
  if (rc == 0) *result = v;
  return rc;
}
