/*
 * Carries port reads and writes to the host by TDCALL once the probe has found a trust domain and
 * switched the port hook table over. A hooked access packs its request into registers, goes
 * through tdvmcall and gets the host's status back from R10. A nonzero RAX means the TDCALL itself
 * failed, and that ends the guest.
 */
#include "image/guest/tdx.h"

#include "image/arch/cpu.h"
#include "image/arch/guest_ops.h"
#include "image/decompressor/console.h"
#include "image/runtime/cpu_caps.h"

namespace {

constexpr u32 cpuid_tdx_leaf = 0x21;
constexpr u64 tdcall_vp_vmcall = 0;
constexpr u64 vmcall_exposed_regs = 0xFC00;  // R10-R15

// Lowest byte first, as CPUID lays text out in a register: "Inte" gives 0x65746E49.
constexpr u32 text_word(const char* s) {
  return u32(u8(s[0])) | u32(u8(s[1])) << 8 | u32(u8(s[2])) << 16 | u32(u8(s[3])) << 24;
}

// Set while the fatal message is being printed: that printing is port I/O too.
bool in_fatal;

u64 port_request(u64 size, bool write, u16 port, u64 value, u64 flags, u64* read_value) {
  tdvmcall_args a{0, tdvmcall_io, size, write ? 1u : 0u, port, value};
  u64 status = tdvmcall(&a, flags);
  // Needs tdvmcall_return_regs in the flags; without it a.r11 still holds the 30 that was sent.
  if (read_value) *read_value = a.r11;
  return status;
}

}  // namespace

extern "C" {

void tdx_guest_probe() {
  u32 eax, ebx, ecx, edx;
  cpuid_query(cpuid_tdx_leaf, 0, &eax, &ebx, &ecx, &edx);
  // The signature reads on through EBX, EDX, ECX, in that order.
  if (ebx != text_word("Inte") || edx != text_word("lTDX") || ecx != text_word("    ")) return;
  port_hook_table.read_byte = tdx_port_read_byte;
  port_hook_table.write_byte = tdx_port_write_byte;
  port_hook_table.write_word = tdx_port_write_word;
}

u64 tdvmcall(tdvmcall_args* args, u64 flags) {
  tdcall_regs regs{tdcall_vp_vmcall, vmcall_exposed_regs, args->r10, args->r11,
                   args->r12,        args->r13,           args->r14, args->r15};
  arch_tdcall(&regs, (flags & tdvmcall_enable_interrupts) != 0);
  if (regs.rax != 0) tdvmcall_fatal();
  if (flags & tdvmcall_return_regs) {
    args->r10 = regs.r10;
    args->r11 = regs.r11;
    args->r12 = regs.r12;
    args->r13 = regs.r13;
    args->r14 = regs.r14;
    args->r15 = regs.r15;
  }
  return regs.r10;
}

u8 tdx_port_read_byte(u16 port) {
  u64 value = 0;
  if (port_request(1, false, port, 0, tdvmcall_return_regs, &value) != 0) return 0xFF;
  return u8(value);
}

void tdx_port_write_byte(u8 value, u16 port) { port_request(1, true, port, value, 0, nullptr); }

void tdx_port_write_word(u16 value, u16 port) { port_request(2, true, port, value, 0, nullptr); }

void tdvmcall_fatal() {
  // The message goes out through these same port operations; if they fail again, stop
  // here rather than recursing.
  if (in_fatal)
    for (;;) arch_halt();
  // Set before printing, so that a failure in the message's own output finds it.
  in_fatal = true;
  fatal_error("TDVMCALL failed. TDX module bug?");
}

}  // extern "C"
