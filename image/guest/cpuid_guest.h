#pragma once
// CPUID answers for encrypted guests: from the hypervisor (MSR protocol or GHCB call) and,
// under SEV-SNP, from the firmware's CPUID page, copied into the image.
#include "image/format/types.h"
#include "image/guest/ghcb.h"

struct cpuid_leaf_record {
  u32 leaf, subleaf;
  u32 eax, ebx, ecx, edx;
};
static_assert(sizeof(cpuid_leaf_record) == 24);

struct cpuid_page_entry {
  u32 eax_in;
  u32 ecx_in;
  u64 xcr0_in;
  u64 xss_in;
  u32 eax, ebx, ecx, edx;
  u64 reserved;
};
static_assert(sizeof(cpuid_page_entry) == 48);

inline constexpr u32 cpuid_page_max_entries = 64;

struct cpuid_page {
  u32 count;
  u32 reserved1;
  u64 reserved2;
  cpuid_page_entry entries[cpuid_page_max_entries];
};
static_assert(sizeof(cpuid_page) == 3088);
static_assert(__builtin_offsetof(cpuid_page, entries) == 0x10);

inline constexpr int cpuid_err_no_page = -95;

// Leaves whose subleaf (ECX) selects the answer.
constexpr bool cpuid_leaf_has_subleaf(u32 leaf) {
  return leaf == 0x8000001D || (leaf <= 0x1F && ((0xE195A890u >> leaf) & 1));
}

extern "C" {

extern cpuid_page cpuid_page_copy;
extern u32 cpuid_std_max;
extern u32 cpuid_hyp_max;
extern u32 cpuid_ext_max;

int ghcb_msr_cpuid(cpuid_leaf_record* r);
void cpuid_from_hypervisor(ghcb* g, vc_context* ctx, cpuid_leaf_record* r);
int cpuid_page_lookup(ghcb* g, vc_context* ctx, cpuid_leaf_record* r);

}  // extern "C"
