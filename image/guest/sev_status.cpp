/*
 * Holds the SEV state and answers what the processor reports about it.
 */
#include "image/arch/cpu.h"
#include "image/arch/msr.h"
#include "image/guest/ghcb.h"
#include "image/guest/sev.h"

extern "C" {

[[gnu::section(".data.sev")]] u64 sev_status_bits = 0;
[[gnu::section(".data.sev")]] u64 mem_encrypt_mask = 0;

bool cpuid_reports_sev() {
  // Leaf 0x80000000 returns the highest extended leaf, so the SEV leaf is read only where it
  // exists.
  if (arch_cpuid(0x80000000, 0).eax < cpuid_sev_leaf) return false;
  return (arch_cpuid(cpuid_sev_leaf, 0).eax & 2) != 0;
}

u64 query_sev_status() {
  // Reading the MSR faults on processors without it.
  if (!cpuid_reports_sev()) return 0;
  return arch_rdmsr(msr_sev_status);
}

u64 snp_unhandled_features(u64 status) {
  return (status & sev_status_snp) ? status & ~snp_features_handled : 0;
}

}  // extern "C"
