#pragma once
// The page-fault address, the paging control registers and the exception-table register.
#include "image/format/types.h"

extern "C" {
u64 arch_read_cr2();
u64 arch_read_cr3();
u64 arch_read_cr4();
// Loads the exception-table register from a 10-byte {u16 limit, u64 base} pointer.
void arch_load_idt(const void* pointer);
}
