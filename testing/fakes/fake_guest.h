#pragma once
// A scripted hypervisor and TDX module behind image/arch/guest_ops.h. VMGEXIT looks at the
// GHCB MSR (fake::cpu().msrs[0xC0010130]): a value with low 12 bits set is an MSR-protocol
// request, answered in the MSR; a page-aligned value is the host address of a GHCB page,
// handed to the GHCB handler. Termination requests, by MSR or by GHCB, end the test's call
// with a thrown fake::guest_terminated carrying the reason set and code.
#include <functional>
#include <utility>
#include <vector>

#include "image/arch/guest_ops.h"
#include "image/format/types.h"

namespace fake {

inline constexpr u32 ghcb_msr = 0xC0010130;

struct guest_terminated {
  u32 set, code;
  u64 info;  // SW_EXITINFO2 of a GHCB termination request, else 0
  bool by_ghcb;
};

struct pvalidate_call {
  u64 address;
  bool page_2m, validate;
  bool operator==(const pvalidate_call&) const = default;
};

struct hypervisor_state {
  // MSR protocol: the reply to a request; unset, every request gets 0 (a wrong reply).
  std::function<u64(u64 request)> msr_reply;
  std::vector<u64> msr_requests;  // in order, terminations included
  // GHCB calls: the handler reads and writes the 4 KiB page in place.
  std::function<void(u8* ghcb)> ghcb_call;
  int ghcb_calls = 0;
  // PVALIDATE and RMPADJUST answers: {EAX, carry}; unset, success.
  std::function<std::pair<u32, bool>(const pvalidate_call&)> pvalidate;
  std::vector<pvalidate_call> pvalidates;
  std::function<u32(u64 address, bool page_2m, u64 attributes)> rmpadjust;
  std::vector<u64> rmpadjusts;
  // The TDX module: changes the registers in place. Unset: RAX = 0, nothing else changes.
  std::function<void(tdcall_regs& regs)> tdcall;
  std::vector<tdcall_regs> tdcalls;  // as they were handed in
  std::vector<bool> tdcall_interrupts;
  std::vector<u64> xcr;  // XGETBV answers by index; missing = 0
  // Everything that happened, in order: 'm' MSR request, 'g' GHCB call, 'p' PVALIDATE.
  std::vector<char> events;
};

hypervisor_state& hypervisor();
void reset_hypervisor();

// GHCB page fields, for the handlers tests write.
u64 ghcb_field(const u8* ghcb, u32 offset);
void ghcb_set(u8* ghcb, u32 offset, u64 value, bool valid = true);
bool ghcb_valid(const u8* ghcb, u32 offset);

}  // namespace fake
