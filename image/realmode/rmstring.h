/*
 * Declares the setup's counterparts of common C library routines. The lenient parsers report
 * through end where they stopped, and end may be null; the strict ones judge the whole text and
 * return a code.
 */
#pragma once
// The setup's own string, number-parsing and copy routines (setup-segment pointers).
#include "image/format/types.h"

extern "C" {
int realmode_memcmp(const void* a, const void* b, u32 n);
int realmode_strcmp(const char* a, const char* b);
int realmode_strncmp(const char* a, const char* b, u32 n);
// Reads at most max bytes, so s needs no NUL within them.
u32 realmode_strnlen(const char* s, u32 max);
u32 realmode_strlen(const char* s);
char* realmode_strstr(const char* haystack, const char* needle);
char* realmode_strchr(const char* s, int c);
int realmode_atoi(const char* s);
u64 realmode_strtoull(const char* s, const char** end, unsigned base);
// realmode_strtoull, also saying whether the value needed more than 64 bits.
u64 realmode_strtoull_checked(const char* s, const char** end, unsigned base, bool* overflow);
s32 realmode_strtol(const char* s, const char** end, unsigned base);
// Returns 0 on success; on a negative result *result keeps its old value.
int realmode_parse_u64_strict(const char* s, unsigned base, u64* result);
int realmode_parse_ulong_strict(const char* s, unsigned base, u32* result);
void* realmode_memcpy(void* dst, const void* src, u32 count);
void* realmode_memset(void* dst, int byte, u32 count);
}
namespace realmode {
int isxdigit(int c);
}
