/*
 * Formats text into a bounded buffer without needing a division instruction, and turns UTF-16 into
 * UTF-8 on the way. The main loop parses one directive at a time into flags, width, precision and
 * qualifier, then takes its argument and emits padding, sign, prefix and digits or text. Output
 * goes through a sink that counts characters even when they no longer fit, which yields the full
 * length for the return value. Numbers are built backwards in a scratch array, while UTF-16 is
 * measured first so that padding is known before it is written.
 */
#include "image/efi-stub/printf.h"

namespace stub {
namespace {

enum : u32 {
  f_zeropad = 1,
  f_left = 2,
  f_plus = 4,
  f_space = 8,
  f_alt = 16,
  f_lower = 32,
  f_wide = 64,
};

enum class qual { none, h, hh, l, ll };

constexpr char digit_chars[] = "0123456789ABCDEF";

// No division instruction: exact for every value below 10000 (x / 10) and every q the group
// method produces (q / 10000).
constexpr u32 div10(u32 x) { return (x * 0xCCD) >> 15; }
constexpr u32 div10000(u64 q) { return static_cast<u32>((q * 0x346DC5D7ull) >> 43); }

// Output with a bound check before every store.
struct sink {
  char* buf;
  usize size;
  usize pos = 0;
  void put(char c) {
    // The position moves on even when nothing is stored, so at the end it is the length of the
    // whole text.
    if (pos < size) buf[pos] = c;
    ++pos;
  }
};

// Decimal digits of v into the scratch end backwards; returns the digit count (0 for 0).
int decimal_digits(char* end, u64 v) {
  // Each 16-bit piece is weighted by its power of two split into base 10000: 2^32 = 42|9496|7296,
  // so d2 adds 7296, 9496 and 42 to the three lowest groups. The carry of one group enters the
  // next. No sum exceeds 1125520955, so 32 bits are enough.
  const u32 d0 = v & 0xFFFF, d1 = (v >> 16) & 0xFFFF, d2 = (v >> 32) & 0xFFFF, d3 = v >> 48;
  u32 q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
  u32 c = split_four_digits(end, q);
  q = c + 6 * d1 + 9496 * d2 + 7671 * d3;
  c = split_four_digits(end - 4, q);
  q = c + 42 * d2 + 4749 * d3;
  c = split_four_digits(end - 8, q);
  q = c + 281 * d3;
  c = split_four_digits(end - 12, q);
  write_four_digits(end - 16, c);
  // Five groups of four were written, so 20 digits with leading zeros stand before end; the scan
  // drops those zeros.
  int n = 20;
  while (n > 0 && end[-n] == '0') --n;
  return n;
}

// Works for shifts of 3 and 4, and gives 0 digits for 0. OR-ing 0x20 turns 'A' into 'a' but leaves
// '0' to '9' alone, as they already have that bit.
int radix_digits(char* end, u64 v, int shift, bool lower) {
  int n = 0;
  const u64 mask = (1u << shift) - 1;
  while (v) {
    *--end = static_cast<char>(digit_chars[v & mask] | (lower ? 0x20 : 0));
    v >>= shift;
    ++n;
  }
  return n;
}

// UTF-16 text handed over by firmware need not be 2-byte aligned.
u16 unit(const u16* p) {
  u16 v;
  __builtin_memcpy(&v, p, 2);
  return v;
}

// The UTF-8 length of one character starting at s, within `limit` bytes; 0 ends the walk.
// `end` bounds the units that may be read (null: up to the 0 unit).
int utf16_char_len(const u16* s, const u16* end, int limit, int* units) {
  const u16 c = unit(s);
  *units = 1;
  int len;
  if (c < 0x80) len = 1;
  else if (c < 0x800) len = 2;
  else if (c >= 0xD800 && c <= 0xDBFF && (!end || s + 1 < end) && unit(s + 1) >= 0xDC00 &&
           unit(s + 1) <= 0xDFFF) {
    len = 4;
    *units = 2;
  } else {
    // A lone surrogate becomes U+FFFD, 3 bytes: it fits where 3 bytes are left. (Refusing it
    // there, as if it were half of a pair, would drop a character the caller counted.)
    len = 3;
  }
  return len <= limit ? len : 0;
}

// Counts whole characters only: with a limit of 4, a 2-byte character followed by a 3-byte one
// measures 2. The result is what put_utf16 must be given for the same text.
int utf16_measure(const u16* s, const u16* end, int limit) {
  int n = 0, units;
  while ((!end || s < end) && unit(s)) {
    const int len = utf16_char_len(s, end, limit - n, &units);
    if (!len) break;
    n += len;
    s += units;
  }
  return n;
}

void put_utf16(sink& out, const u16* s, const u16* end, int bytes) {
  int written = 0, units;
  while (written < bytes) {
    // The measure already bounded the text: here every character counts whole.
    const int len = utf16_char_len(s, end, 0x7FFFFFFF, &units);
    u32 cp = unit(s);
    // Each half carries 10 bits: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (units == 2) cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(s + 1) - 0xDC00);
    else if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    s += units;
    written += len;
    if (len == 1) {
      out.put(static_cast<char>(cp));
      continue;
    }
    // A character is stored whole, with room for the NUL after it, or not at all.
    if (out.pos + len >= out.size) {
      // The text must end here, since the final terminator goes to the last byte and would leave
      // unset bytes in between. Adding the length then takes pos to size or beyond, so no later
      // character is stored after the gap.
      if (out.pos < out.size) out.buf[out.pos] = 0;
      out.pos += len;
      continue;
    }
    static constexpr u8 lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    char b[4];
    // Filled from the last byte, six bits at a time; what remains of cp fits beside the lead mark.
    // 0x20AC becomes E2 82 AC.
    for (int i = len - 1; i > 0; --i, cp >>= 6) b[i] = static_cast<char>(0x80 | (cp & 0x3F));
    b[0] = static_cast<char>(lead[len] | cp);
    for (int i = 0; i < len; ++i) out.put(b[i]);
  }
}

void pad(sink& out, int n, char c) {
  while (n-- > 0) out.put(c);
}

}  // namespace

u32 split_four_digits(char* end, u32 q) {
  // Returns the carry for the next group: 1125520955 writes 0955 and returns 112552.
  const u32 hi = div10000(q);
  write_four_digits(end, q - hi * 10000);
  return hi;
}

void write_four_digits(char* end, u32 value) {
  for (int i = 0; i < 4; ++i) {
    const u32 q = div10(value);
    *--end = static_cast<char>('0' + (value - q * 10));
    value = q;
  }
}

// The list comes by pointer so that a '*' argument is consumed for the caller too. With neither
// '*' nor a digit the result is 0 and the cursor stays, which makes a bare "." a precision of 0.
int read_width_field(const char** cursor, va_list* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int);
  }
  int v = 0;
  // Wrapping arithmetic: an over-long number gives some width, never undefined behaviour.
  while (*p >= '0' && *p <= '9') v = static_cast<int>(static_cast<u32>(v) * 10u + u32(*p++ - '0'));
  *cursor = p;
  return v;
}

int vsnprintf(char* buf, usize size, const char* format, va_list caller_args) {
  va_list args;
  // A va_list parameter may have decayed from an array, so its address would have the wrong type
  // for read_width_field; a local copy does not have that problem.
  va_copy(args, caller_args);
  sink out{buf, size};
  const char* p = format;
  // 22 characters hold the longest number, a 64-bit value in octal.
  char scratch[22];
  u16 wide_char[2];

  for (; *p; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    if (p[1] == '%') {
      out.put('%');
      ++p;
      continue;
    }
    ++p;
    u32 flags = 0;
    for (;; ++p) {
      if (*p == '-') flags |= f_left;
      else if (*p == '+') flags |= f_plus;
      else if (*p == ' ') flags |= f_space;
      else if (*p == '#') flags |= f_alt;
      else if (*p == '0') flags |= f_zeropad;
      else break;
    }
    int width = read_width_field(&p, &args);
    if (width < 0) {
      // A negative '*' width means left alignment. The lowest int has no positive counterpart, so
      // it becomes the highest.
      width = width == -2147483647 - 1 ? 2147483647 : -width;
      flags |= f_left;
    }
    if (flags & f_left) flags &= ~u32{f_zeropad};
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = read_width_field(&p, &args);
      // A given precision switches zero padding off: "%08.3x" of 0x1f is five spaces and 01f. A
      // negative one counts as not given.
      if (precision >= 0) flags &= ~u32{f_zeropad};
      else precision = -1;
    }
    qual q = qual::none;
    if (*p == 'h') {
      q = qual::h;
      if (*++p == 'h') {
        q = qual::hh;
        ++p;
      }
    } else if (*p == 'l') {
      q = qual::l;
      if (*++p == 'l') {
        q = qual::ll;
        ++p;
      }
    }

    const char conv = *p;
    if (conv == 'c' || conv == 's') {
      int len;
      const char* narrow = nullptr;
      const u16* wide = nullptr;
      if (conv == 'c') {
        const int v = va_arg(args, int);
        if (q == qual::l) {
          // The single unit gets a 0 after it so that the unbounded measure stops. Unlike "%c",
          // "%lc" of 0 therefore prints nothing.
          wide_char[0] = static_cast<u16>(v);
          wide_char[1] = 0;
          wide = wide_char;
          len = utf16_measure(wide, nullptr, 0x7FFFFFFF);
        } else {
          scratch[0] = static_cast<char>(v);
          narrow = scratch;
          len = 1;
        }
      } else {
        const void* s = va_arg(args, const void*);
        if (!s) {
          narrow = "(null)";
          // The placeholder appears whole or not at all, so a precision below 6 leaves it out.
          len = precision >= 0 && precision <= 5 ? 0 : 6;
        } else if (q == qual::l) {
          wide = static_cast<const u16*>(s);
          len = utf16_measure(wide, nullptr, precision >= 0 ? precision : 0x7FFFFFFF);
        } else {
          narrow = static_cast<const char*>(s);
          // The precision is tested before the byte is read, so a text cut by it needs no
          // terminator.
          len = 0;
          while ((precision < 0 || len < precision) && narrow[len]) ++len;
        }
      }
      if (!(flags & f_left)) pad(out, width - len, ' ');
      if (wide) put_utf16(out, wide, nullptr, len);
      else
        for (int i = 0; i < len; ++i) out.put(narrow[i]);
      if (flags & f_left) pad(out, width - len, ' ');
      continue;
    }

    u64 value;
    bool is_signed = false;
    int shift = 0;  // 0: decimal
    switch (conv) {
      case 'd':
      case 'i':
        is_signed = true;
        break;
      case 'u':
        break;
      case 'o':
        shift = 3;
        break;
      case 'x':
        flags |= f_lower;
        shift = 4;
        break;
      case 'X':
        shift = 4;
        break;
      case 'p':
        flags |= f_lower;
        shift = 4;
        if (precision < 0) precision = 16;
        q = qual::ll;
        break;
      default:
        // An unknown conversion ends the output, because the type of its argument is unknown and
        // later ones could not be fetched. A format that stops after '%' lands here as well,
        // before the loop could step past its NUL.
        goto done;
    }
    if (conv == 'p') {
      value = reinterpret_cast<u64>(va_arg(args, void*));
    } else if (q == qual::l || q == qual::ll) {
      value = va_arg(args, u64);
    } else {
      const unsigned v = va_arg(args, unsigned);
      if (is_signed) {
        // Short arguments arrive promoted to int and are cut back here: 0x18000 under "%hd" keeps
        // 0x8000, which is -32768.
        const s64 sv = q == qual::h ? s64{static_cast<s16>(v)}
                       : q == qual::hh ? s64{static_cast<s8>(v)}
                                       : s64{static_cast<int>(v)};
        value = static_cast<u64>(sv);
      } else {
        value = q == qual::h ? (v & 0xFFFF) : q == qual::hh ? (v & 0xFF) : v;
      }
    }
    char sign = 0;
    if (is_signed) {
      if (static_cast<s64>(value) < 0) {
        // Negated as unsigned, so the lowest 64-bit value yields 2^63 without overflow.
        value = 0 - value;
        sign = '-';
      } else if (flags & f_plus) {
        sign = '+';
      } else if (flags & f_space) {
        sign = ' ';
      }
    }
    if (shift == 0) flags &= ~u32{f_alt};
    if (sign) --width;
    char* end = scratch + sizeof scratch;
    int digits = value == 0 ? 0
                 : shift ? radix_digits(end, value, shift, flags & f_lower)
                         : decimal_digits(end, value);
    // Zero has no digits of its own; the default precision of 1 supplies its '0' as padding. An
    // explicit precision of 0 prints none.
    if (precision < 0) precision = 1;
    if (precision < digits) precision = digits;
    bool hex_prefix = false;
    if (flags & f_alt) {
      // Octal gets its leading 0 through one more digit of precision, and only if padding does not
      // already give one: 8 has digits 10 and prints 010.
      if (shift == 3 && precision == digits) ++precision;
      if (shift == 4 && precision > 0) {
        hex_prefix = true;
        width -= 2;
      }
    }
    // Sign and prefix have already been taken off the width, so the zeros land after them: "%#08x"
    // of 0x1f leaves 6 places and prints 0x00001f.
    if ((flags & f_zeropad) && precision < width) precision = width;
    if (!(flags & f_left)) pad(out, width - precision, ' ');
    if (sign) out.put(sign);
    if (hex_prefix) {
      out.put('0');
      out.put((flags & f_lower) ? 'x' : 'X');
    }
    pad(out, precision - digits, '0');
    for (int i = digits; i > 0; --i) out.put(end[-i]);
    if (flags & f_left) pad(out, width - precision, ' ');
  }
done:
  if (size > 0) buf[out.pos < size ? out.pos : size - 1] = 0;
  va_end(args);
  return static_cast<int>(out.pos);
}

int utf16_to_utf8(char* buf, usize size, const u16* text, usize units, int max_bytes) {
  sink out{buf, size};
  const u16* end = text + units;
  put_utf16(out, text, end, utf16_measure(text, end, max_bytes));
  if (size > 0) buf[out.pos < size ? out.pos : size - 1] = 0;
  return static_cast<int>(out.pos);
}

int snprintf(char* buf, usize size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}

}  // namespace stub
