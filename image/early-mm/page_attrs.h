#pragma once
// Attribute changes of single 4 KiB pages of the boot identity maps: the GHCB page is shared
// with the hypervisor and taken back.
#include "image/format/types.h"

extern "C" {

// The 4 KiB entry of the page holding address becomes (entry | set_bits) & ~clear_bits;
// its 2 MiB page is split first. 0, or -12 when a split finds the pool empty.
int change_page_bits(u64 address, u64 set_bits, u64 clear_bits);
int decrypt_page_mapping(u64 address);
int encrypt_page_mapping(u64 address);
int drop_page_mapping(u64 address);

}  // extern "C"
