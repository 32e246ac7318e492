/*
 * Sets the class bits of every code in one loop, so that a class test is an indexed load and a
 * mask. A code can carry several bits, such as cc_upper | cc_hex for 0x41, or none, as for 0x80 to
 * 0x9F.
 */
#pragma once
// Character classes of the Latin-1 codes, one class byte per code.
#include "image/format/types.h"

inline constexpr u8 cc_upper = 0x01;
inline constexpr u8 cc_lower = 0x02;
inline constexpr u8 cc_digit = 0x04;
inline constexpr u8 cc_control = 0x08;
inline constexpr u8 cc_punct = 0x10;
inline constexpr u8 cc_space = 0x20;
inline constexpr u8 cc_hex = 0x40;
inline constexpr u8 cc_hard_space = 0x80;

struct char_class_bytes {
  u8 cls[256];
  // Without the cast, a platform with signed char would index '\xA0' at -96 instead of 160.
  constexpr u8 operator[](char c) const { return cls[u8(c)]; }
};

namespace detail {
constexpr bool in(unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

constexpr char_class_bytes build_char_classes() {
  char_class_bytes t{};
  for (unsigned c = 0; c < 256; c++) {
    u8 v = 0;
    if (in(c, 0x41, 0x5A) || in(c, 0xC0, 0xD6) || in(c, 0xD8, 0xDE)) v |= cc_upper;
    if (in(c, 0x61, 0x7A) || in(c, 0xDF, 0xF6) || in(c, 0xF8, 0xFF)) v |= cc_lower;
    if (in(c, 0x30, 0x39)) v |= cc_digit;
    if (in(c, 0x00, 0x1F) || c == 0x7F) v |= cc_control;
    if (in(c, 0x21, 0x2F) || in(c, 0x3A, 0x40) || in(c, 0x5B, 0x60) || in(c, 0x7B, 0x7E) ||
        in(c, 0xA1, 0xBF) || c == 0xD7 || c == 0xF7)
      v |= cc_punct;
    if (in(c, 0x09, 0x0D) || c == 0x20 || c == 0xA0) v |= cc_space;
    // Only the letters get cc_hex, so a full hex digit test needs the mask cc_hex | cc_digit.
    if (in(c, 0x41, 0x46) || in(c, 0x61, 0x66)) v |= cc_hex;
    if (c == 0x20 || c == 0xA0) v |= cc_hard_space;
    t.cls[c] = v;
  }
  return t;
}
}  // namespace detail

// Built at compile time: read-only data, no constructor and no relocation in the image.
inline constexpr char_class_bytes char_class_table = detail::build_char_classes();

inline constexpr bool is_cc_space(char c) { return char_class_table[c] & cc_space; }
