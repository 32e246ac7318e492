#pragma once
// The stub's messages on the firmware console. A format may start with the byte 0x01 and a
// level digit; such a message shows, after "EFI stub: ", only below stub_log_threshold.
#include "image/format/types.h"

enum class log_level : int { error = 3, warning = 4, info = 6, debug = 7 };

extern "C" {
extern int stub_log_threshold;
}

int stub_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stub_print_utf8(const char* text);
void stub_print_utf16(const u16* text);

inline constexpr int stub_log_buffer_size = 256;
