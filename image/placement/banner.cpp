#include "image/placement/boot_random.h"

// Hashed by the random source; it must stay at least build_banner_hashed_bytes long.
extern "C" const char build_banner[] =
    "kernel-image 6.1.192-nabro (builder@buildhost) (c++ compiler version 12.2.0, linker "
    "version 2.40, for x86-64) #1 SMP PREEMPT_DYNAMIC Sat Dec 19 00:00:00 UTC 2026\n";

static_assert(sizeof(build_banner) - 1 >= build_banner_hashed_bytes);
