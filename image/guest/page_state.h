#pragma once
// SEV-SNP page-state changes of one 4 KiB page; each returns only once the change is done.
#include "image/format/types.h"

extern "C" {

// After the page's entry gained the encryption bit.
void snp_page_to_private(u64 address);
// Before the page's entry loses the encryption bit.
void snp_page_to_shared(u64 address);

}  // extern "C"
