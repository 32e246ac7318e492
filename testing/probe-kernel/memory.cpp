// The compiler may call these for copies and clears even in freestanding code.
#include "image/format/types.h"

extern "C" {

void* memcpy(void* d, const void* s, usize n) {
  void* r = d;
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return r;
}

void* memset(void* d, int c, usize n) {
  void* r = d;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return r;
}

}
