#pragma once
// In the image the string and memory routines are the C library names themselves: the
// compiler's own copies and the LZ4 decoder call them by those names.
#include "image/format/types.h"

namespace rt {
void* memset(void* dest, int value, usize n) asm("memset");
void* memmove(void* dest, const void* src, usize n) asm("memmove");
void* memcpy(void* dest, const void* src, usize n) asm("memcpy");
int memcmp(const void* a, const void* b, usize n) asm("memcmp");
usize strlen(const char* s) asm("strlen");
usize strnlen(const char* s, usize max) asm("strnlen");
int strcmp(const char* a, const char* b) asm("strcmp");
int strncmp(const char* a, const char* b, usize n) asm("strncmp");
char* strchr(const char* s, int c) asm("strchr");
char* strstr(const char* haystack, const char* needle) asm("strstr");
unsigned long long strtoull(const char* s, char** end, int base) asm("strtoull");
// The decompressor heap (image/decompressor/heap.h).
void* malloc(int size) asm("malloc");
void free(void* p) asm("free");
}  // namespace rt
