#include "image/guest/page_state.h"

// Only SEV-SNP guests track page states, and those are not supported yet.

extern "C" {

void snp_page_to_private(u64) {}
void snp_page_to_shared(u64) {}

}  // extern "C"
