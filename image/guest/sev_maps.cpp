/*
 * Adds the blob and its CPUID page to new identity maps under SEV-SNP, and ends a guest whose
 * active SNP features the image does not handle.
 */
#include "image/early-mm/boot_ident_maps.h"
#include "image/arch/physmem.h"
#include "image/format/param_block.h"
#include "image/arch/cpu.h"
#include "image/arch/guest_ops.h"
#include "image/arch/msr.h"
#include "image/guest/ghcb.h"
#include "image/guest/sev.h"

extern "C" {

u64 sev_ident_map_extras(u64 new_top_table) {
  if (sev_status_bits & sev_status_snp) {
    // With no blob recorded there is nothing to map, and address 0 is no blob.
    u64 blob = param_block_ptr ? param_block_ptr->cc_blob_location : 0;
    if (blob) {
      // Mapped before it is read, because the second range's address and length are stored inside
      // the blob.
      boot_ident_map_range(blob, blob + sizeof(cc_blob));
      const auto* b = reinterpret_cast<const cc_blob*>(arch_phys_ptr(blob, sizeof(cc_blob)));
      boot_ident_map_range(b->cpuid_page_address, b->cpuid_page_address + b->cpuid_page_length);
    }
  }
  return cbit_readback_check64(new_top_table);
}

void snp_unhandled_features_stop() {
  u64 unhandled = snp_unhandled_features(sev_status_bits);
  if (!unhandled) return;
  // Without protocol version 2 or a usable page the guest still ends, but the feature bits go
  // unreported.
  if (ghcb_protocol_version < 2) ghcb_terminate(term_snp_unsupported);
  if (!boot_ghcb && !ghcb_page_init()) ghcb_terminate(term_snp_unsupported);
  ghcb* g = boot_ghcb;
  g->sw_exitcode = 0;
  ghcb_clear_valid(g);
  // The hypervisor reads the request by the standard's rules: usage and version included.
  g->usage = 0;
  g->protocol_version = ghcb_protocol_version;
  g->sw_exitcode = exit_termination_request;
  ghcb_mark_valid(g, GHCB_FIELD(sw_exitcode));
  // The code sits above the four bits of the set: code 2 with set 0 gives 0x20.
  g->sw_exitinfo1 = u64(term_snp_unsupported.code) << 4 | term_snp_unsupported.set;
  ghcb_mark_valid(g, GHCB_FIELD(sw_exitinfo1));
  g->sw_exitinfo2 = unhandled;
  ghcb_mark_valid(g, GHCB_FIELD(sw_exitinfo2));
  arch_wrmsr(msr_ghcb, u64(reinterpret_cast<usize>(g)));
  arch_vmgexit();
  // Keeps the guest from going on if the hypervisor resumes it.
  for (;;) arch_halt();
}

}  // extern "C"
