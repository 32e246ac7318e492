/*
 * Formats text and numbers into the line's fixed buffer. The appenders all go through put(), which
 * keeps the text NUL-terminated and drops characters once the buffer is full, and they return the
 * line so calls can be chained.
 */
#include "testing/probe-kernel/report_line.h"

namespace probe {

void report_line::put(char c) {
  if (len_ < capacity) {
    buf_[len_++] = c;
    buf_[len_] = 0;
  } else {
    truncated_ = true;
  }
}

report_line& report_line::text(const char* s) {
  while (*s) put(*s++);
  return *this;
}

report_line& report_line::hex(u64 v) {
  put('0');
  put('x');
  // Skips leading zero digits but stops at shift 0, so zero still prints as 0x0.
  int shift = 60;
  while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xF]);
  return *this;
}

report_line& report_line::signed_hex(s64 v) {
  if (v < 0) {
    put('-');
    // Unsigned negation also handles the smallest s64, which has no positive counterpart.
    return hex(0 - static_cast<u64>(v));
  }
  return hex(static_cast<u64>(v));
}

report_line& report_line::dec(u64 v) {
  // The largest u64 has 20 decimal digits.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) put(digits[--n]);
  return *this;
}

report_line& report_line::escaped(const u8* s, usize max) {
  for (usize i = 0; i < max && s[i]; ++i) {
    const u8 c = s[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      put(static_cast<char>(c));
    } else {
      put('\\');
      put('x');
      put("0123456789abcdef"[c >> 4]);
      put("0123456789abcdef"[c & 0xF]);
    }
  }
  return *this;
}

}  // namespace probe
