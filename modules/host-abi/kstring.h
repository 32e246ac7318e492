#pragma once
// The host's memory and string routines (the compiler may also emit calls to the first three).
// Module code only: the test host has its own C library.

#include "image/format/types.h"

extern "C" {
void *memcpy(void *d, const void *s, usize n);
void *memmove(void *d, const void *s, usize n);
void *memset(void *d, int c, usize n);
usize strlen(const char *s);
}
