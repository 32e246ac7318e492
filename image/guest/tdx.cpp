#include "image/guest/tdx.h"

// Trust-domain guests are not supported yet: the default port operations stay in place.

extern "C" {

void tdx_guest_probe() {}

}  // extern "C"
