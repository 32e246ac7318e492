#pragma once
// The GHCB page shared with the hypervisor in SEV-ES guests.
#include "image/format/types.h"

extern "C" {

void ghcb_page_teardown();
bool in_ghcb_page(u64 address);

}  // extern "C"
