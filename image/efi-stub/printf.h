#pragma once
// The stub's bounded formatter: never writes past size, terminates when size is not 0, and
// returns the length the whole text needs. "%ls" and "%lc" turn UTF-16 into UTF-8.
#include <stdarg.h>

#include "image/format/types.h"

namespace stub {
int vsnprintf(char* buf, usize size, const char* format, va_list args);
int snprintf(char* buf, usize size, const char* format, ...);  // "%ls" takes UTF-16, unlike the host's wide strings

// "%.*ls" of at most max_bytes over a text of `units` units that need not end in a 0 unit.
int utf16_to_utf8(char* buf, usize size, const u16* text, usize units, int max_bytes);

int read_width_field(const char** cursor, va_list* args);
u32 split_four_digits(char* end, u32 q);
void write_four_digits(char* end, u32 value);
}  // namespace stub
