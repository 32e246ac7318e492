// The stub's operations that only the machine can do: clearing its own zero-initialised
// memory and entering the kernel (32-bit firmware is called through firmware_call32.S).
#include "image/efi-stub/entries.h"
#include "image/efi-stub/stub_main.h"
#include "image/runtime/string.h"

extern "C" {
[[gnu::visibility("hidden")]] extern u8 _bss_start[];
[[gnu::visibility("hidden")]] extern u8 _bss_end[];

void stub_clear_zero_memory() { memset(_bss_start, 0, static_cast<usize>(_bss_end - _bss_start)); }

[[noreturn]] void efi_enter_kernel(u64 entry, boot_param_block* block) {
  asm volatile("jmp *%0" : : "r"(entry), "S"(block) : "memory");
  __builtin_unreachable();
}
}
