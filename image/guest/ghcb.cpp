#include "image/guest/ghcb.h"

#include "image/arch/cpu.h"
#include "image/arch/guest_ops.h"
#include "image/arch/msr.h"

extern "C" {

// Zero-initialised: after the image has moved itself there is no GHCB until one is set up.
alignas(4096) ghcb ghcb_page;
ghcb* boot_ghcb;
// Negotiated before the image moves itself, so it must travel with the copied data.
[[gnu::section(".data.sev")]] u16 ghcb_protocol_version = 0;

}  // extern "C"

void ghcb_mark_valid(ghcb* g, u32 field_offset) {
  u32 bit = field_offset / 8;
  g->valid_bitmap[bit / 8] |= u8(1u << (bit % 8));
}

bool ghcb_is_valid(const ghcb* g, u32 field_offset) {
  u32 bit = field_offset / 8;
  return (g->valid_bitmap[bit / 8] >> (bit % 8)) & 1;
}

void ghcb_clear_valid(ghcb* g) {
  for (u8& b : g->valid_bitmap) b = 0;
}

namespace {

constexpr u64 event_valid = 1ull << 31;
constexpr u64 event_error_code_valid = 1ull << 11;
constexpr u64 event_type_exception = 3;
constexpr u64 vector_gp = 13, vector_ud = 6;

// The hypervisor reports an exception to inject as an event description.
int decode_event(vc_context* ctx, u64 info2) {
  // Bit 31 is the valid bit of the 64-bit description; the error code sits above it.
  if (!(info2 & event_valid)) return nae_hv_error;
  u64 vector = info2 & 0xFF;
  if (vector != vector_gp && vector != vector_ud) return nae_hv_error;
  if (((info2 >> 8) & 7) != event_type_exception) return nae_hv_error;
  if (ctx) {
    ctx->fault_vector = vector;
    if (info2 & event_error_code_valid) ctx->fault_error_code = info2 >> 32;
  }
  return nae_exception;
}

}  // namespace

extern "C" {

u64 ghcb_msr_exchange(u64 request) {
  arch_wrmsr(msr_ghcb, request);
  arch_vmgexit();
  return arch_rdmsr(msr_ghcb);
}

void ghcb_msr_terminate(u32 reason_set, u32 reason_code) {
  arch_wrmsr(msr_ghcb, ghcb_msr::terminate_req | u64(reason_set & 0xF) << 12 |
                           u64(reason_code & 0xFF) << 16);
  arch_vmgexit();
  for (;;) arch_halt();
}

int ghcb_nae_call(ghcb* g, vc_context* ctx, u64 exit_code, u64 exit_info1, u64 exit_info2) {
  g->usage = 0;
  g->protocol_version = ghcb_protocol_version;
  g->sw_exitcode = exit_code;
  ghcb_mark_valid(g, GHCB_FIELD(sw_exitcode));
  g->sw_exitinfo1 = exit_info1;
  ghcb_mark_valid(g, GHCB_FIELD(sw_exitinfo1));
  g->sw_exitinfo2 = exit_info2;
  ghcb_mark_valid(g, GHCB_FIELD(sw_exitinfo2));

  arch_wrmsr(msr_ghcb, u64(reinterpret_cast<usize>(g)));
  arch_vmgexit();

  u32 result = u32(g->sw_exitinfo1);
  if (result == 0) return nae_done;
  if (result != 1) return nae_hv_error;
  return decode_event(ctx, g->sw_exitinfo2);
}

bool in_ghcb_page(u64 address) {
  return (address & ~u64(0xFFF)) == u64(reinterpret_cast<usize>(&ghcb_page));
}

}  // extern "C"
