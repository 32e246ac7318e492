// The stub's operations that only the machine can do: clearing its own zero-initialised
// memory, entering the kernel, and (not served yet) calling 32-bit firmware.
#include "image/efi-stub/entries.h"
#include "image/efi-stub/firmware.h"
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

// Mixed mode comes with the 32-bit entries; until then nothing calls this.
efi_status firmware_call32(u32, u64, u64, u64, u64, u64, u64, u64, u64) {
  return efi::unsupported;
}
}
