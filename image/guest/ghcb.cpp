#include "image/guest/ghcb.h"

// No GHCB page is set up while encrypted guests are unsupported.

extern "C" {

void ghcb_page_teardown() {}

bool in_ghcb_page(u64) { return false; }

}  // extern "C"
