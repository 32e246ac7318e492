/*
 * Wraps single processor instructions for feature probing, idling, random numbers and timing.
 */
#include "image/arch/cpu.h"

extern "C" {

cpuid_regs arch_cpuid(u32 leaf, u32 subleaf) {
  cpuid_regs r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

// Flips EFLAGS bit 21 and reads it back; if the change sticks, cpuid is available. The saved flags
// are restored before returning.
bool arch_eflags_id_toggles() {
  constexpr u64 id = 1ull << 21;
  u64 before, after;
  asm volatile(
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq %2, %1\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      "pushq %0\n\t"
      "popfq"
      : "=&r"(before), "=&r"(after)
      : "r"(id)
      : "cc", "memory");
  return ((before ^ after) & id) != 0;
}

void arch_halt() { asm volatile("hlt" ::: "memory"); }
void arch_pause() { asm volatile("pause" ::: "memory"); }

bool arch_rdrand64(u64* value) {
  bool ok;
  u64 v;
  asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
  *value = v;
  // A clear carry means no random number was ready, so the stored value must not be used.
  return ok;
}

u64 arch_rdtsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return u64(hi) << 32 | lo;
}

}  // extern "C"
