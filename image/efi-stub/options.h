#pragma once
// The stub's own options, read once from a private copy of the command line.
#include "image/efi-stub/efi.h"

extern "C" {
extern u8 stub_opt_nokaslr;
extern u8 stub_opt_noinitrd;
extern u8 stub_opt_no5lvl;
extern u8 stub_opt_nochunk;
extern u8 stub_opt_nosoftreserve;
extern u8 stub_opt_disable_pci_dma;
}

efi_status parse_stub_options(const char* cmdline);
