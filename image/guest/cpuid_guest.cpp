/*
 * Answers CPUID queries from the copied page, or from the hypervisor through the GHCB or, when
 * there is none, the MSR protocol. A page lookup puts the first matching row, or zeros, into the
 * caller's record. Unless the leaf is both missing and undeclared, post-processing then overwrites
 * fields that depend on live control registers or on the hypervisor; a failure of those inner
 * queries ends the guest. The page copy and the three range limits are globals that lookups only
 * read, so they must be filled first.
 */
#include "image/guest/cpuid_guest.h"

#include "image/arch/guest_ops.h"
#include "image/arch/msr.h"
#include "image/arch/system_regs.h"

extern "C" {

// Filled before the image moves itself, so they travel with the copied data.
[[gnu::section(".data.sev")]] cpuid_page cpuid_page_copy = {};
[[gnu::section(".data.sev")]] u32 cpuid_std_max = 0;
[[gnu::section(".data.sev")]] u32 cpuid_hyp_max = 0;
[[gnu::section(".data.sev")]] u32 cpuid_ext_max = 0;

}  // extern "C"

namespace {

constexpr u64 cr4_osxsave = 1ull << 18;
constexpr u64 cr4_pke = 1ull << 22;
constexpr u32 msr_xss = 0xDA0;
constexpr u32 xsave_legacy_and_header = 0x240;

// XGETBV faults while CR4.OSXSAVE is clear, so the answer is then bit 0 alone, the x87 state that
// XCR0 must have set.
u64 enabled_xfeatures() { return (arch_read_cr4() & cr4_osxsave) ? arch_xgetbv(0) : 1; }

void set_field(u32* field, u32 mask, u32 from) { *field = (*field & ~mask) | (from & mask); }

// For the first two subleaves of leaf 0xD, an xcr0_in of 1 or 3 passes, while 7 becomes 5 under
// the mask and is refused.
bool entry_matches(const cpuid_page_entry& e, const cpuid_leaf_record& r) {
  if (e.eax_in != r.leaf) return false;
  if (cpuid_leaf_has_subleaf(r.leaf) && e.ecx_in != r.subleaf) return false;
  // XSAVE sizes depend on the enabled features: only the x87/SSE-only rows are usable.
  if (r.leaf == 0xD && (e.ecx_in == 0 || e.ecx_in == 1))
    return (e.xcr0_in & ~u64(2)) == 1 && e.xss_in == 0;
  return true;
}

bool in_declared_range(u32 leaf) {
  return leaf <= cpuid_std_max || (leaf >= 0x40000000 && leaf <= cpuid_hyp_max) ||
         (leaf >= 0x80000000 && leaf <= cpuid_ext_max);
}

// Subleaf 0 takes the highest end offset, subleaf 1 the sum of sizes: from the base of 576, a
// component of 256 bytes at offset 576 gives 832. Subleaf 1 needs r->eax filled beforehand, since
// its XSAVES and XSAVEC bits choose the features counted.
int xsave_size(cpuid_leaf_record* r) {
  u64 features = enabled_xfeatures();
  bool compacted = false;
  if (r->subleaf == 1) {
    if (r->eax & (1u << 3)) {
      features |= arch_rdmsr(msr_xss);
      compacted = true;
    } else if (r->eax & (1u << 1)) {
      compacted = true;
    } else {
      return -22;
    }
  }
  u64 seen = 0;
  u32 total = xsave_legacy_and_header;
  const cpuid_page& page = cpuid_page_copy;
  u32 count = page.count < cpuid_page_max_entries ? page.count : cpuid_page_max_entries;
  for (u32 i = 0; i < count; ++i) {
    const cpuid_page_entry& e = page.entries[i];
    if (e.eax_in != 0xD || e.ecx_in < 2 || e.ecx_in > 63) continue;
    u64 bit = 1ull << e.ecx_in;
    // The first row for a component wins, so a duplicate is not counted twice.
    if (!(features & bit) || (seen & bit)) continue;
    seen |= bit;
    if (compacted)
      total += e.eax;
    else if (e.ebx + e.eax > total)
      total = e.ebx + e.eax;
  }
  // Each enabled component above SSE needs a row: XCR0 of 7 without a row for component 2 compares
  // 4 with 0 and is refused.
  if ((features & ~u64(3)) != seen || total == 0) return -22;
  r->ebx = total;
  return 0;
}

cpuid_leaf_record ask_hypervisor(ghcb* g, vc_context* ctx, u32 leaf, u32 subleaf) {
  cpuid_leaf_record q{leaf, subleaf, 0, 0, 0, 0};
  cpuid_from_hypervisor(g, ctx, &q);
  return q;
}

int post_process(ghcb* g, vc_context* ctx, cpuid_leaf_record* r) {
  u64 cr4 = arch_read_cr4();
  switch (r->leaf) {
    case 1: {
      cpuid_leaf_record hv = ask_hypervisor(g, ctx, 1, r->subleaf);
      set_field(&r->ebx, 0xFF000000u, hv.ebx);
      set_field(&r->edx, 1u << 9, hv.edx);
      // This only sets the bit; with CR4.OSXSAVE clear, the table's own value stays.
      if (cr4 & cr4_osxsave) r->ecx |= 1u << 27;
      return 0;
    }
    case 7:
      set_field(&r->ecx, 1u << 4, (cr4 & cr4_pke) ? ~0u : 0);
      return 0;
    case 0xB:
      // Subleaf 0 is asked whatever the caller's subleaf, because the MSR protocol refuses a
      // nonzero one for this leaf and the guest would end.
      r->edx = ask_hypervisor(g, ctx, 0xB, 0).edx;
      return 0;
    case 0xD:
      return (r->subleaf == 0 || r->subleaf == 1) ? xsave_size(r) : 0;
    case 0x8000001E: {
      cpuid_leaf_record hv = ask_hypervisor(g, ctx, 0x8000001E, r->subleaf);
      r->eax = hv.eax;
      set_field(&r->ebx, 0xFF, hv.ebx);
      set_field(&r->ecx, 0xFF, hv.ecx);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

// One request fetches one register, so a bad reply leaves those already fetched in the record.
int ghcb_msr_cpuid(cpuid_leaf_record* r) {
  if (cpuid_leaf_has_subleaf(r->leaf) && r->subleaf != 0) return -22;
  u32* out[4] = {&r->eax, &r->ebx, &r->ecx, &r->edx};
  for (u64 index = 0; index < 4; ++index) {
    u64 reply = ghcb_msr_exchange(u64(r->leaf) << 32 | index << 30 | ghcb_msr::cpuid_req);
    if ((reply & ghcb_msr::code_mask) != ghcb_msr::cpuid_resp) return -5;
    *out[index] = u32(reply >> 32);
  }
  return 0;
}

void cpuid_from_hypervisor(ghcb* g, vc_context* ctx, cpuid_leaf_record* r) {
  if (!g) {
    if (ghcb_msr_cpuid(r) != 0) ghcb_terminate(term_cpuid_hv);
    return;
  }
  g->rax = r->leaf;
  ghcb_mark_valid(g, GHCB_FIELD(rax));
  g->rcx = r->subleaf;
  ghcb_mark_valid(g, GHCB_FIELD(rcx));
  g->xcr0 = enabled_xfeatures();
  ghcb_mark_valid(g, GHCB_FIELD(xcr0));
  if (ghcb_nae_call(g, ctx, exit_cpuid, 0, 0) != nae_done) ghcb_terminate(term_cpuid_hv);
  // One unmarked register ends the guest, rather than letting leftover page contents pass as an
  // answer.
  if (!ghcb_is_valid(g, GHCB_FIELD(rax)) || !ghcb_is_valid(g, GHCB_FIELD(rbx)) ||
      !ghcb_is_valid(g, GHCB_FIELD(rcx)) || !ghcb_is_valid(g, GHCB_FIELD(rdx)))
    ghcb_terminate(term_cpuid_hv);
  r->eax = u32(g->rax);
  r->ebx = u32(g->rbx);
  r->ecx = u32(g->rcx);
  r->edx = u32(g->rdx);
}

int cpuid_page_lookup(ghcb* g, vc_context* ctx, cpuid_leaf_record* r) {
  const cpuid_page& page = cpuid_page_copy;
  if (page.count == 0) return cpuid_err_no_page;
  // The copy was checked when it was made; the bound keeps a bad count inside the table.
  u32 count = page.count < cpuid_page_max_entries ? page.count : cpuid_page_max_entries;
  const cpuid_page_entry* found = nullptr;
  for (u32 i = 0; i < count && !found; ++i)
    if (entry_matches(page.entries[i], *r)) found = &page.entries[i];
  if (found) {
    r->eax = found->eax;
    r->ebx = found->ebx;
    r->ecx = found->ecx;
    r->edx = found->edx;
  } else {
    r->eax = r->ebx = r->ecx = r->edx = 0;
    // A missing leaf inside a declared range goes on, so 0x8000001E still gets its IDs over the
    // zeros.
    if (!in_declared_range(r->leaf)) return 0;
  }
  return post_process(g, ctx, r);
}

}  // extern "C"
