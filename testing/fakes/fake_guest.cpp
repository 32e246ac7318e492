/*
 * Plays the hypervisor and TDX module for guest code by recording each request and answering it
 * from handlers a test sets. The state is one global, so reset_hypervisor is needed between tests
 * to drop old handlers and logs. VMGEXIT takes its request from the MSR that fake_hw holds, and
 * termination requests leave by exception.
 */
#include "testing/fakes/fake_guest.h"

#include <cstring>

#include "testing/fakes/fake_hw.h"

namespace fake {

namespace {
hypervisor_state g_hv;

constexpr u32 sw_exitcode = 0x390, sw_exitinfo1 = 0x398, sw_exitinfo2 = 0x3A0;
constexpr u32 valid_bitmap = 0x3F0;
constexpr u64 exit_termination = 0x8000FFFE;
}  // namespace

hypervisor_state& hypervisor() { return g_hv; }
void reset_hypervisor() { g_hv = hypervisor_state{}; }

u64 ghcb_field(const u8* ghcb, u32 offset) {
  u64 v;
  std::memcpy(&v, ghcb + offset, 8);
  return v;
}

bool ghcb_valid(const u8* ghcb, u32 offset) {
  // The bitmap has one bit per 8-byte field: offset 0x390 is field 114, so byte 14, bit 2.
  u32 bit = offset / 8;
  return (ghcb[valid_bitmap + bit / 8] >> (bit % 8)) & 1;
}

void ghcb_set(u8* ghcb, u32 offset, u64 value, bool valid) {
  std::memcpy(ghcb + offset, &value, 8);
  u32 bit = offset / 8;
  u8& b = ghcb[valid_bitmap + bit / 8];
  b = valid ? u8(b | (1u << (bit % 8))) : u8(b & ~(1u << (bit % 8)));
}

}  // namespace fake

extern "C" {

void arch_vmgexit() {
  auto& hv = fake::g_hv;
  u64 msr = fake::cpu().msrs[fake::ghcb_msr];
  // Any of the low 12 bits set means the value can't be a page address. A termination value of
  // 0x51100 gives set 1 and code 5.
  if (msr & 0xFFF) {
    hv.msr_requests.push_back(msr);
    hv.events.push_back('m');
    if ((msr & 0xFFF) == 0x100)
      throw fake::guest_terminated{u32(msr >> 12) & 0xF, u32(msr >> 16) & 0xFF, 0, false};
    fake::cpu().msrs[fake::ghcb_msr] = hv.msr_reply ? hv.msr_reply(msr) : 0;
    return;
  }
  auto* ghcb = reinterpret_cast<u8*>(msr);
  // Counted before the termination check, so a terminating call is included.
  hv.ghcb_calls++;
  hv.events.push_back('g');
  if (fake::ghcb_field(ghcb, fake::sw_exitcode) == fake::exit_termination) {
    u64 info1 = fake::ghcb_field(ghcb, fake::sw_exitinfo1);
    throw fake::guest_terminated{u32(info1 & 0xF), u32(info1 >> 4) & 0xFF,
                                 fake::ghcb_field(ghcb, fake::sw_exitinfo2), true};
  }
  // With no handler the page stays exactly as the guest wrote it.
  if (hv.ghcb_call) hv.ghcb_call(ghcb);
}

u32 arch_pvalidate(u64 address, bool page_2m, bool validate, bool* unchanged) {
  fake::pvalidate_call call{address, page_2m, validate};
  fake::g_hv.pvalidates.push_back(call);
  fake::g_hv.events.push_back('p');
  auto [rc, carry] = fake::g_hv.pvalidate ? fake::g_hv.pvalidate(call) : std::pair<u32, bool>{0, false};
  *unchanged = carry;
  return rc;
}

u32 arch_rmpadjust(u64 address, bool page_2m, u64 attributes) {
  fake::g_hv.rmpadjusts.push_back(address);
  return fake::g_hv.rmpadjust ? fake::g_hv.rmpadjust(address, page_2m, attributes) : 0;
}

void arch_tdcall(tdcall_regs* regs, bool enable_interrupts) {
  // Copied before the handler runs, since the handler overwrites the registers in place.
  fake::g_hv.tdcalls.push_back(*regs);
  fake::g_hv.tdcall_interrupts.push_back(enable_interrupts);
  if (fake::g_hv.tdcall)
    fake::g_hv.tdcall(*regs);
  else
    regs->rax = 0;
}

u64 arch_xgetbv(u32 index) {
  return index < fake::g_hv.xcr.size() ? fake::g_hv.xcr[index] : 0;
}

}  // extern "C"
