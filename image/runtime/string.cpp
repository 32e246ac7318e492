#include "image/runtime/string.h"

namespace {
// Unaligned, alias-free access: x86 handles unaligned words at full speed.
typedef u64 word __attribute__((may_alias, aligned(1)));
typedef u32 word32 __attribute__((may_alias, aligned(1)));
typedef u16 word16 __attribute__((may_alias, aligned(1)));

// Attributes do not survive as template arguments, so one pair per width.
inline u64 load64(const u8* p) { return *reinterpret_cast<const word*>(p); }
inline u32 load32(const u8* p) { return *reinterpret_cast<const word32*>(p); }
inline u16 load16(const u8* p) { return *reinterpret_cast<const word16*>(p); }
inline void store64(u8* p, u64 v) { *reinterpret_cast<word*>(p) = v; }
inline void store32(u8* p, u32 v) { *reinterpret_cast<word32*>(p) = v; }
inline void store16(u8* p, u16 v) { *reinterpret_cast<word16*>(p) = v; }

// Up to 32 bytes, the LZ4 decoder's usual literal run: every load happens before any store,
// so the copy is right for every overlap, and two possibly overlapping accesses cover each
// size class without a byte loop.
inline void copy_small(u8* d, const u8* s, usize n) {
  if (n >= 16) {
    u64 a = load64(s), b = load64(s + 8);
    u64 c = load64(s + n - 16), e = load64(s + n - 8);
    store64(d, a), store64(d + 8, b), store64(d + n - 16, c), store64(d + n - 8, e);
  } else if (n >= 8) {
    u64 a = load64(s), b = load64(s + n - 8);
    store64(d, a), store64(d + n - 8, b);
  } else if (n >= 4) {
    u32 a = load32(s), b = load32(s + n - 4);
    store32(d, a), store32(d + n - 4, b);
  } else if (n >= 2) {
    u16 a = load16(s), b = load16(s + n - 2);
    store16(d, a), store16(d + n - 2, b);
  } else if (n) {
    *d = *s;
  }
}

inline void copy_forward(u8* d, const u8* s, usize n) {
  while (n >= 32) {
    u64 a = load64(s), b = load64(s + 8), c = load64(s + 16), e = load64(s + 24);
    store64(d, a), store64(d + 8, b), store64(d + 16, c), store64(d + 24, e);
    d += 32, s += 32, n -= 32;
  }
  while (n >= 8) {
    store64(d, load64(s));
    d += 8, s += 8, n -= 8;
  }
  while (n--) *d++ = *s++;
}

// Long forward copies (the kernel's segment moves) take the string move: processors with fast
// string moves run it at close to memory speed, well above a loop of word moves, and it touches
// no vector state. Forward byte order keeps it right when the destination lies below an
// overlapping source; the entries clear the direction flag.
constexpr usize string_move_from = 1024;
inline void copy_forward_long(u8* d, const u8* s, usize n) {
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

// Each word is read before any byte it covers can have been written (the destination lies
// above the source), so word steps are safe at every overlap distance.
inline void copy_backward(u8* d, const u8* s, usize n) {
  d += n, s += n;
  while (n >= 8) {
    d -= 8, s -= 8, n -= 8;
    store64(d, load64(s));
  }
  while (n--) *--d = *--s;
}
}  // namespace

namespace rt {

void* memset(void* dest, int value, usize n) {
  auto* d = static_cast<u8*>(dest);
  u8 b = u8(value);
  u64 pattern = 0x0101010101010101ull * b;
  while (n >= 8) {
    store64(d, pattern);
    d += 8, n -= 8;
  }
  while (n--) *d++ = b;
  return dest;
}

void* memmove(void* dest, const void* src, usize n) {
  auto* d = static_cast<u8*>(dest);
  auto* s = static_cast<const u8*>(src);
  if (d == s) return dest;  // a segment already at its place: no pass over it
  if (n <= 32)
    copy_small(d, s, n);
  else if (s < d && usize(d - s) < n)
    copy_backward(d, s, n);
  else if (n >= string_move_from)
    copy_forward_long(d, s, n);
  else
    copy_forward(d, s, n);
  return dest;
}

int memcmp(const void* a, const void* b, usize n) {
  auto* x = static_cast<const u8*>(a);
  auto* y = static_cast<const u8*>(b);
  for (usize i = 0; i < n; i++)
    if (x[i] != y[i]) return 1;
  return 0;
}

usize strlen(const char* s) {
  usize n = 0;
  while (s[n]) n++;
  return n;
}

usize strnlen(const char* s, usize max) {
  usize n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int strcmp(const char* a, const char* b) {
  auto* x = reinterpret_cast<const u8*>(a);
  auto* y = reinterpret_cast<const u8*>(b);
  while (*x && *x == *y) x++, y++;
  return int(*x) - int(*y);
}

int strncmp(const char* a, const char* b, usize n) {
  auto* x = reinterpret_cast<const u8*>(a);
  auto* y = reinterpret_cast<const u8*>(b);
  for (usize i = 0; i < n; i++) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (!x[i]) break;
  }
  return 0;
}

char* strchr(const char* s, int c) {
  char ch = char(c);
  for (;; s++) {
    if (*s == ch) return const_cast<char*>(s);
    if (!*s) return nullptr;
  }
}

char* strstr(const char* haystack, const char* needle) {
  usize nlen = strlen(needle);
  if (!nlen) return const_cast<char*>(haystack);
  usize hlen = strlen(haystack);
  for (usize i = 0; i + nlen <= hlen; i++)
    if (!memcmp(haystack + i, needle, nlen)) return const_cast<char*>(haystack + i);
  return nullptr;
}

}  // namespace rt
