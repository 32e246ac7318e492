#include "image/arch/cpu.h"
#include "image/early-mm/idt.h"

// The #VC handlers. Only SEV-ES and SEV-SNP guests raise #VC, and those are not supported
// yet; console output itself could raise it again, so these stop without a message.

extern "C" {

[[noreturn]] void vc_handler_early(exception_frame*, u64);
[[noreturn]] void vc_handler_ghcb(exception_frame*, u64);

void vc_handler_early(exception_frame*, u64) {
  for (;;) arch_halt();
}

void vc_handler_ghcb(exception_frame*, u64) {
  for (;;) arch_halt();
}

}  // extern "C"
