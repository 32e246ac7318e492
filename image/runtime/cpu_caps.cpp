/*
 * Fills cpu_cap_words from an x87 probe and a few CPUID leaves, then answers capability numbers
 * from those words. The first query runs the probe and sets cpu_caps_probed; later ones only read
 * the words, so a fresh probe needs both cleared.
 */
#include "image/runtime/cpu_caps.h"

#include "image/arch/control_regs.h"
#include "image/arch/cpu.h"
#include "image/arch/x87.h"

extern "C" {
u32 cpu_cap_words[cpu_cap_word_count];
u8 cpu_caps_probed;
}

namespace {

// EM or TS in CR0 would make x87 instructions fault, so both are cleared first. After fninit the
// status is 0 and the control word 0x37F, and 0x37F & 0x103F gives 0x3F.
bool x87_present() {
  u64 cr0 = arch_read_cr0();
  if (cr0 & (cr0_em | cr0_ts)) arch_write_cr0(cr0 & ~(cr0_em | cr0_ts));
  arch_fninit();
  u16 status = arch_fnstsw(0xFFFF);
  u16 control = arch_fnstcw(0xFFFF);
  return status == 0 && (control & 0x103F) == 0x3F;
}

}  // namespace

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  cpuid_regs r = arch_cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

void cpu_caps_probe_once() {
  if (cpu_caps_probed) return;
  cpu_caps_probed = 1;

  if (x87_present()) cpu_cap_words[0] |= 1;
  if (!arch_eflags_id_toggles()) return;

  u32 max_leaf = arch_cpuid(0, 0).eax;
  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    cpuid_regs r = arch_cpuid(1, 0);
    // Assigned, not ORed: leaf 1 EDX replaces the bit the x87 probe set.
    cpu_cap_words[0] = r.edx;
    cpu_cap_words[4] = r.ecx;
  }
  if (max_leaf >= 7) cpu_cap_words[16] = arch_cpuid(7, 0).ecx;

  u32 max_ext = arch_cpuid(0x80000000, 0).eax;
  if (max_ext >= 0x80000001 && max_ext <= 0x8000FFFF) {
    cpuid_regs r = arch_cpuid(0x80000001, 0);
    cpu_cap_words[6] = r.ecx;
    cpu_cap_words[1] = r.edx;
  }
  if (max_ext > 0x8000001E && (arch_cpuid(0x8000001F, 0).ebx & (1u << 31)))
    cpu_cap_words[cap_page_coherent / 32] |= 1u << (cap_page_coherent % 32);
}

bool cpu_cap_present(int capability) {
  cpu_caps_probe_once();
  if (capability < 0 || capability >= cpu_cap_word_count * 32) return false;
  return (cpu_cap_words[capability / 32] >> (capability % 32)) & 1;
}
