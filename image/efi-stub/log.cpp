/*
 * Formats the stub's messages and writes them to the firmware console as UTF-16. stub_log_printf
 * drops a message by its level or formats it into a stack buffer, and stub_print_utf8 then
 * converts the text and sends it out in pieces through stub_print_utf16.
 */
#include "image/efi-stub/log.h"

#include <stdarg.h>

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/printf.h"

extern "C" {
int stub_log_threshold = 7;
}

namespace {

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// The value of one valid multi-byte sequence at p with n leading one bits, or -1.
s32 decode_sequence(const u8* p, int n) {
  // The mask drops the length bits: 0xE2 with n = 3 leaves 0x02.
  u32 value = p[0] & (0xFFu >> n);
  for (int i = 1; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return -1;  // a NUL ends it here too
    value = value << 6 | (p[i] - 0x80u);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  // The continuation bytes the value needs. C0 80 decodes to 0, which needs none but has one, so
  // the overlong form is refused.
  const int shortest = (value > 0x7F) + (value > 0x7FF) + (value > 0xFFFF);
  if (n - 1 != shortest) return -1;
  return static_cast<s32>(value);
}

int leading_ones(u8 b) {
  int n = 0;
  while (n < 8 && (b & (0x80 >> n))) ++n;
  return n;
}

}  // namespace

void stub_print_utf16(const u16* text) { efi_output_string(text); }

void stub_print_utf8(const char* text) {
  // Flushed past 125 units: at most two units per step are added, plus the terminator.
  u16 buf[132];
  int k = 0;
  const u8* p = reinterpret_cast<const u8*>(text);
  while (*p) {
    const u8 b = *p;
    if (b == 0x0A) buf[k++] = 0x0D;
    const int n = leading_ones(b);
    s32 value = -1;
    if (n >= 2 && n <= 4) value = decode_sequence(p, n);
    if (value >= 0) {
      p += n;
      if (value <= 0xFFFF) {
        buf[k++] = static_cast<u16>(value);
      } else {
        // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves a subtraction: U+1F600 gives D83D DE00.
        buf[k++] = static_cast<u16>(0xD7C0 + (value >> 10));
        buf[k++] = static_cast<u16>(0xDC00 + (value & 0x3FF));
      }
    } else {
      // A byte outside a valid sequence goes out as the unit of the same value, and decoding
      // resumes at the next byte.
      buf[k++] = b;
      ++p;
    }
    if (*p == 0 || k > 125) {
      buf[k] = 0;
      stub_print_utf16(buf);
      k = 0;
    }
  }
}

int stub_log_printf(const char* format, ...) {
  int level = -1;
  // Without a level digit the level stays -1, which passes a threshold of 0 too.
  if (format[0] == 0x01 && is_level_digit(format[1])) level = format[1] - '0';
  if (level >= stub_log_threshold) return 0;
  if (level != -1) stub_print_utf8("EFI stub: ");
  if (format[0] == 0x01 && (is_level_digit(format[1]) || format[1] == 'c')) format += 2;

  char buf[stub_log_buffer_size];
  va_list args;
  va_start(args, format);
  const int n = stub::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  stub_print_utf8(buf);
  // The cast makes a negative result large, so a formatting failure also takes this branch.
  if (static_cast<unsigned>(n) > stub_log_buffer_size - 1) {
    stub_print_utf8("[Message truncated]\n");
    return -1;
  }
  return n;
}
