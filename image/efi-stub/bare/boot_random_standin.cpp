// Until the placement's random source is linked, the stub's seed comes from the firmware only.
#include "image/efi-stub/stub_main.h"

extern "C" u64 boot_random_u64() { return 0; }
