#include "image/guest/page_state.h"

#include "image/arch/guest_ops.h"
#include "image/guest/ghcb.h"
#include "image/guest/sev.h"
#include "image/runtime/cpu_caps.h"

namespace {

constexpr u64 op_private = 1, op_shared = 2;
constexpr u64 gfn_mask = 0x000FFFFFFFFFF000ull;

void request_page_state(u64 address, u64 op) {
  u64 reply = ghcb_msr_exchange((address & gfn_mask) | op << 52 | ghcb_msr::page_state_req);
  if ((reply & ghcb_msr::code_mask) != ghcb_msr::page_state_resp || (reply >> 32) != 0)
    ghcb_terminate(term_page_state);
}

void validate(u64 address, bool on) {
  bool unchanged;
  if (arch_pvalidate(address & ~u64(0xFFF), false, on, &unchanged) != 0 || unchanged)
    ghcb_terminate(term_pvalidate);
}

}  // namespace

extern "C" {

// Validated only after the hypervisor has made it private.
void snp_page_to_private(u64 address) {
  if (!(sev_status_bits & sev_status_snp)) return;
  request_page_state(address, op_private);
  validate(address, true);
  if (!cpu_cap_present(cap_page_coherent)) {
    // Touch both ends so no stale line of the shared mapping survives.
    const volatile u8* page = reinterpret_cast<const volatile u8*>(address & ~u64(0xFFF));
    (void)page[0];
    (void)page[4095];
  }
}

// Rescinded before the hypervisor is asked to make it shared.
void snp_page_to_shared(u64 address) {
  if (!(sev_status_bits & sev_status_snp)) return;
  validate(address, false);
  request_page_state(address, op_shared);
}

}  // extern "C"
