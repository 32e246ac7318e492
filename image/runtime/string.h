#pragma once
// The image's own string and memory routines (it runs without a C library). Several differ
// from the standard ones on purpose: memcmp reports only equal (0) or not (1), strncmp gives
// -1/0/1, memcpy warns about an overlap from above and then copies safely.
//
// They live in namespace rt and carry the C names in the image (runtime_link_names.h, one per
// build kind); the using-directive below lets image code call them unqualified. Host tests
// should call rt::... explicitly, because the host C library is visible there too.
#include "image/format/types.h"
#include "runtime_link_names.h"

namespace rt {
void* memset(void* dest, int value, usize n);
void* memmove(void* dest, const void* src, usize n);
void* memcpy(void* dest, const void* src, usize n);
int memcmp(const void* a, const void* b, usize n);
usize strlen(const char* s);
usize strnlen(const char* s, usize max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, usize n);
char* strchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
unsigned long long strtoull(const char* s, char** end, int base);
}  // namespace rt

using namespace rt;

// Strict parse: an optional "+", the digits (base chosen as strtoull does), an optional line
// feed, then the end of the text. 0 with *result set, -22 when malformed, -34 on overflow;
// *result is left alone on failure.
int parse_u64_strict(const char* s, int base, u64* result);
int parse_ulong_strict(const char* s, int base, unsigned long* result);
