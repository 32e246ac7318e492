#pragma once
// The host's text formatting, scanning and copying routines. Module code only: the test host
// has its own C library.

#include "image/format/types.h"

extern "C" {
int sprintf(char *buf, const char *fmt, ...);
int sscanf(const char *buf, const char *fmt, ...);
char *strncpy(char *dst, const char *src, usize n);
}
