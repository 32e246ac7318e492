/*
 * Provides the string, number and memory helpers of the setup code; they share no state. Parsing
 * is layered: choose_base settles the base and steps over a hex prefix, then accumulate reads
 * digits and reports overflow. The lenient entry points stop at the first character that is no
 * digit and let large values wrap. The strict ones refuse overflow and leftovers, and store a
 * result only on success.
 */
#include "image/realmode/rmstring.h"

extern "C" {

// Tells only equal (0) from different (1), so it cannot be used for ordering.
int realmode_memcmp(const void* a, const void* b, u32 n) {
  const u8* p = static_cast<const u8*>(a);
  const u8* q = static_cast<const u8*>(b);
  for (u32 i = 0; i < n; i++)
    if (p[i] != q[i]) return 1;
  return 0;
}

int realmode_strcmp(const char* a, const char* b) {
  const u8* p = reinterpret_cast<const u8*>(a);
  const u8* q = reinterpret_cast<const u8*>(b);
  while (*p && *p == *q) p++, q++;
  return int(*p) - int(*q);
}

int realmode_strncmp(const char* a, const char* b, u32 n) {
  const u8* p = reinterpret_cast<const u8*>(a);
  const u8* q = reinterpret_cast<const u8*>(b);
  for (; n; n--, p++, q++) {
    if (*p != *q) return *p < *q ? -1 : 1;
    // Both bytes are equal here, so a NUL ends both strings and nothing behind it is read.
    if (!*p) break;
  }
  return 0;
}

u32 realmode_strnlen(const char* s, u32 max) {
  u32 n = 0;
  while (n < max && s[n]) n++;
  return n;
}

u32 realmode_strlen(const char* s) {
  u32 n = 0;
  while (s[n]) n++;
  return n;
}

char* realmode_strstr(const char* haystack, const char* needle) {
  u32 n = realmode_strlen(needle);
  if (!n) return const_cast<char*>(haystack);
  u32 h = realmode_strlen(haystack);
  // h is the length still left in haystack. Stopping when it drops below n keeps the compare
  // inside the string, and as n is at least 1 here, h cannot wrap below zero.
  for (; h >= n; h--, haystack++)
    if (!realmode_memcmp(haystack, needle, n)) return const_cast<char*>(haystack);
  return nullptr;
}

char* realmode_strchr(const char* s, int c) {
  for (;; s++) {
    // Tested before the end check, so searching for 0 finds the terminator.
    if (*s == char(c)) return const_cast<char*>(s);
    if (!*s) return nullptr;
  }
}

int realmode_atoi(const char* s) {
  int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

}  // extern "C"

int realmode::isxdigit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

namespace {

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  // Larger than the bases in use, so any other character, the NUL included, ends the digit loop.
  return 99;
}

// The base rules shared by the lenient and the strict parser.
unsigned choose_base(const char*& s, unsigned base) {
  if (base == 0) {
    // With base 0 the prefix counts only if a hex digit follows: "0x" alone is octal 0 and parsing
    // stops at the x. OR with 0x20 lets X match too.
    if (s[0] == '0' && (s[1] | 0x20) == 'x' && realmode::isxdigit(u8(s[2]))) {
      s += 2;
      return 16;
    }
    return s[0] == '0' ? 8 : 10;
  }
  // An explicit base 16 skips the prefix even without a digit after it, so "0xg" gives 0 with two
  // characters consumed.
  if (base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') s += 2;
  return base;
}

// The digits of `base` from s on; s is left at the first other character. v * base + d is
// kept in 32-bit halves: the carry out of the high half is the overflow, and 16-bit code
// needs no 64-bit product for it.
u64 accumulate(const char*& s, unsigned base, bool* overflow) {
  u32 hi = 0, lo = 0;
  *overflow = false;
  // The upper half of low carries into high: with hi 0, lo 0xFFFFFFFF, base 16 and digit 15, hi
  // becomes 0xF and lo 0xFFFFFFFF. The loop runs on after an overflow, so s still ends behind the
  // last digit.
  for (unsigned d; (d = digit_value(*s)) < base; s++) {
    u64 low = u64(lo) * base + d;
    u64 high = u64(hi) * base + u32(low >> 32);
    lo = u32(low);
    hi = u32(high);
    *overflow |= (high >> 32) != 0;
  }
  return u64(hi) << 32 | lo;
}

}  // namespace

extern "C" {

u64 realmode_strtoull_checked(const char* s, const char** end, unsigned base, bool* overflow) {
  base = choose_base(s, base);
  u64 v = accumulate(s, base, overflow);
  if (end) *end = s;
  return v;
}

u64 realmode_strtoull(const char* s, const char** end, unsigned base) {
  bool overflow;
  return realmode_strtoull_checked(s, end, base, &overflow);
}

// Keeps the low 32 bits of the 64-bit parse. A leading plus is not accepted: it gives 0 with end
// left at s.
s32 realmode_strtol(const char* s, const char** end, unsigned base) {
  // Negated as unsigned: "-2147483648" is the most negative value, not an overflow.
  if (*s == '-') return s32(0u - u32(realmode_strtoull(s + 1, end, base)));
  return s32(realmode_strtoull(s, end, base));
}

int realmode_parse_u64_strict(const char* s, unsigned base, u64* result) {
  if (*s == '+') s++;
  base = choose_base(s, base);
  // Taken after the prefix, so a bare "0x" in base 16 has no digits and is refused.
  const char* digits = s;
  bool overflow;
  u64 v = accumulate(s, base, &overflow);
  if (overflow) return -34;
  if (s == digits) return -22;
  // One trailing newline is allowed: "12\n" passes and "12\n\n" gives -22.
  if (*s == '\n') s++;
  if (*s) return -22;
  *result = v;
  return 0;
}

int realmode_parse_ulong_strict(const char* s, unsigned base, u32* result) {
  u64 v;
  int err = realmode_parse_u64_strict(s, base, &v);
  if (err) return err;
  if (v >> 32) return -34;
  *result = u32(v);
  return 0;
}

void* realmode_memcpy(void* dst, const void* src, u32 count) {
  u32* d4 = static_cast<u32*>(dst);
  const u32* s4 = static_cast<const u32*>(src);
  // Whole words go first, then the zero to three bytes left over: 7 bytes are one word and three
  // single bytes.
  for (; count >= 4; count -= 4) __builtin_memcpy(d4++, s4++, 4);
  u8* d = reinterpret_cast<u8*>(d4);
  const u8* s = reinterpret_cast<const u8*>(s4);
  while (count--) *d++ = *s++;
  return dst;
}

void* realmode_memset(void* dst, int byte, u32 count) {
  u8* d = static_cast<u8*>(dst);
  // The cast keeps the low byte, which the product repeats four times: 0x1A7 gives 0xA7A7A7A7.
  u32 pattern = u8(byte) * 0x01010101u;
  for (; count >= 4; count -= 4, d += 4) __builtin_memcpy(d, &pattern, 4);
  while (count--) *d++ = u8(byte);
  return dst;
}

}  // extern "C"
