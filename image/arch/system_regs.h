#pragma once
// The page-fault address, the paging control registers, the descriptor-table registers and
// interrupt masking.
#include "image/format/types.h"

extern "C" {
u64 arch_read_cr2();
u64 arch_read_cr3();
u64 arch_read_cr4();
// Loading CR3 also flushes the translations of non-global pages.
void arch_write_cr3(u64 value);
// Calls a prepared copy of the paging-level switch code at `code` with the new top-level table;
// it returns with the other paging depth in force.
void arch_run_paging_toggle(u64 code, u64 top_table);
// Loads the exception-table register from a 10-byte {u16 limit, u64 base} pointer.
void arch_load_idt(const void* pointer);
// Loads the descriptor-table register from a pointer of the same form. The segment registers
// keep what they hold until they are next loaded.
void arch_load_gdt(const void* pointer);
// Clears RFLAGS.IF.
void arch_disable_interrupts();
}
