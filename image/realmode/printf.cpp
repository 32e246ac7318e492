/*
 * Formats text in the printf style for the setup. The string functions wrap the caller's buffer in
 * a sink and hand it to format, which walks the format string, takes the arguments in order and
 * passes integers to format_integer. Characters go out through sink::put, so the size limit is
 * kept in one place and the returned length also counts characters that did not fit. printf
 * formats into one shared static buffer and then writes that to the console.
 */
#include "image/realmode/realmode.h"
#include "image/realmode/rmstring.h"

namespace {

enum : int {
  fmt_zeropad = 0x01,
  fmt_signed = 0x02,
  fmt_plus = 0x04,
  fmt_space = 0x08,
  fmt_left = 0x10,
  // This is the ASCII case bit, ORed straight into characters: 'A' becomes 'a', while '0' to '9'
  // already have it set.
  fmt_lower = 0x20,
  fmt_prefix = 0x40,
};

constexpr char realmode_digit_chars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Output cursor: at most bound - 1 characters are stored so the NUL always fits, and a
// bound of 0 stores nothing at all. vsprintf's "no bound" is the largest one.
constexpr u32 unbounded = 0xFFFFFFFFu;
struct sink {
  char* buf;
  u32 pos;
  u32 bound;
  // pos advances even when nothing is stored. With bound 4, positions 0 to 2 are stored and the
  // last byte is left for the NUL.
  void put(char c) {
    if (pos + 1 < bound) buf[pos] = c;
    pos++;
  }
  void finish() {
    if (bound) buf[pos + 1 < bound ? pos : bound - 1] = 0;
  }
};

void format_integer(sink& out, u32 value, int base, int width, int precision, int flags) {
  if (flags & fmt_left) flags &= ~fmt_zeropad;
  char pad = (flags & fmt_zeropad) ? '0' : ' ';
  char sign = 0;
  if (flags & fmt_signed) {
    if (s32(value) < 0) {
      // Unsigned subtraction also handles the most negative value: 0x80000000 stays 0x80000000 and
      // prints as 2147483648 after the sign.
      value = 0u - value;
      sign = '-';
      width--;
    } else if (flags & fmt_plus) {
      sign = '+';
      width--;
    } else if (flags & fmt_space) {
      sign = ' ';
      width--;
    }
  }
  if (flags & fmt_prefix) {
    if (base == 16) width -= 2;
    else if (base == 8) width -= 1;
  }
  // Octal needs the most room of the bases format uses, 11 digits for 32 bits.
  char digits[12];
  int n = 0;
  if (value == 0) digits[n++] = '0';
  for (; value; value /= unsigned(base))
    digits[n++] = char(realmode_digit_chars[value % unsigned(base)] | (flags & fmt_lower));
  if (precision < n) precision = n;
  width -= precision;
  // Space padding goes before the sign, zero padding after the sign and prefix. For %+06d with 42
  // the sign leaves width 5 and the two digits leave 3, giving +00042.
  if (!(flags & (fmt_zeropad | fmt_left)))
    while (width-- > 0) out.put(' ');
  if (sign) out.put(sign);
  if (flags & fmt_prefix) {
    if (base == 8) {
      out.put('0');
    } else if (base == 16) {
      out.put('0');
      out.put(char('X' | (flags & fmt_lower)));
    }
  }
  if (!(flags & fmt_left))
    while (width-- > 0) out.put(pad);
  while (n < precision--) out.put('0');
  while (n-- > 0) out.put(digits[n]);
  while (width-- > 0) out.put(' ');
}

int skip_number(const char*& s) {
  int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

int format(sink& out, const char* fmt, __builtin_va_list args) {
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    int flags = 0;
    for (;;) {
      // The first step moves past the percent sign; the loop ends on the first character that is
      // not a flag.
      char c = *++fmt;
      if (c == '-') flags |= fmt_left;
      else if (c == '+') flags |= fmt_plus;
      else if (c == ' ') flags |= fmt_space;
      else if (c == '#') flags |= fmt_prefix;
      else if (c == '0') flags |= fmt_zeropad;
      else break;
    }
    int width = -1;
    if (*fmt >= '0' && *fmt <= '9') {
      width = skip_number(fmt);
    } else if (*fmt == '*') {
      fmt++;
      width = __builtin_va_arg(args, int);
      if (width < 0) {
        // The most negative width has no absolute value: left-justified, no width.
        width = width == -0x7FFFFFFF - 1 ? -1 : -width;
        flags |= fmt_left;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      fmt++;
      if (*fmt >= '0' && *fmt <= '9') {
        precision = skip_number(fmt);
      } else if (*fmt == '*') {
        fmt++;
        precision = __builtin_va_arg(args, int);
        if (precision < 0) precision = 0;
      } else {
        precision = 0;
      }
    }
    char qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    int base = 10;
    switch (*fmt) {
      case 'c':
        // The pre-decrement accounts for the character itself, so %3c puts out two spaces first.
        if (!(flags & fmt_left))
          while (--width > 0) out.put(' ');
        out.put(char(__builtin_va_arg(args, int)));
        while (--width > 0) out.put(' ');
        continue;
      case 's': {
        const char* s = __builtin_va_arg(args, const char*);
        int len = int(realmode_strnlen(s, precision < 0 ? 0xFFFFFFFFu : u32(precision)));
        if (!(flags & fmt_left))
          while (len < width--) out.put(' ');
        for (int i = 0; i < len; i++) out.put(s[i]);
        while (len < width--) out.put(' ');
        continue;
      }
      case 'p':
        if (width == -1) {
          width = 8;
          flags |= fmt_zeropad;
        }
        format_integer(out, u32(reinterpret_cast<unsigned long>(__builtin_va_arg(args, void*))),
                       16, width, precision, flags);
        continue;
      case 'n':
        *__builtin_va_arg(args, int*) = int(out.pos);
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
        flags |= fmt_lower;
        base = 16;
        break;
      case 'X':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= fmt_signed;
        break;
      case 'u':
        break;
      default:
        out.put('%');
        // A format ending in a lone percent sign has to return here, because the loop's fmt++
        // would step over the terminator.
        if (!*fmt) {
          out.finish();
          return int(out.pos);
        }
        out.put(*fmt);
        continue;
    }
    u32 value = __builtin_va_arg(args, u32);
    // With h only the low 16 bits count: 0x1FFFF prints as -1 under %hd and as 65535 under %hu.
    if (qualifier == 'h') value = (flags & fmt_signed) ? u32(s32(s16(value))) : u32(u16(value));
    format_integer(out, value, base, width, precision, flags);
  }
  out.finish();
  return int(out.pos);
}

// printf's text is formatted here rather than on the setup's 1 KiB stack.
char printf_buffer[1024];

}  // namespace

// Writes no NUL; the returned pointer is just past the last character, where the caller can go on
// writing.
char* realmode_format_integer(char* out, u32 value, int base, int width, int precision,
                              int flags) {
  sink s{out, 0, unbounded};
  format_integer(s, value, base, width, precision, flags);
  return out + s.pos;
}

int realmode::vsprintf(char* buf, const char* fmt, __builtin_va_list args) {
  sink s{buf, 0, unbounded};
  return format(s, fmt, args);
}

int realmode_vsnprintf(char* buf, u32 size, const char* fmt, __builtin_va_list args) {
  sink s{buf, 0, size};
  return format(s, fmt, args);
}

int realmode_sprintf(char* buf, const char* fmt, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, fmt);
  int n = realmode::vsprintf(buf, fmt, args);
  __builtin_va_end(args);
  return n;
}

int realmode::printf(const char* fmt, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, fmt);
  // A longer text is cut to 1023 characters on the console, but n is still the full length.
  int n = realmode_vsnprintf(printf_buffer, sizeof printf_buffer, fmt, args);
  __builtin_va_end(args);
  realmode_console_write(printf_buffer);
  return n;
}
