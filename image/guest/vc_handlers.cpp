#include "image/arch/guest_ops.h"
#include "image/arch/system_regs.h"
#include "image/early-mm/idt.h"
#include "image/guest/cpuid_guest.h"
#include "image/guest/decoder.h"
#include "image/guest/ghcb.h"
#include "image/guest/vc_handlers.h"

// The #VC handlers. Nothing here prints: console output is port I/O, which would raise #VC
// again; every failure ends the guest through the GHCB MSR protocol.

namespace {

constexpr u64 cr4_osxsave = 1ull << 18;
constexpr u64 rflags_df = 1ull << 10;

[[noreturn]] void fail() { ghcb_terminate(term_general); }

u64 low_mask(u32 bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// A hypervisor must not talk the guest out of SEV.
bool plausible(u32 leaf, u32 eax) {
  if (leaf == 0x80000000) return eax >= 0x8000001F;
  if (leaf == 0x8000001F) return (eax & 2) != 0;
  return true;
}

// The hypervisor may inject a #VC anywhere: an exit is served only when the bytes at RIP
// are the instruction it names. Compared byte by byte, so nothing past a mismatch is read.
bool bytes_are(const volatile u8* at, const u8* want, int n) {
  for (int i = 0; i < n; ++i)
    if (at[i] != want[i]) return false;
  return true;
}

constexpr u8 insn_cpuid[] = {0x0F, 0xA2};
constexpr u8 insn_rdtsc[] = {0x0F, 0x31};
constexpr u8 insn_rdtscp[] = {0x0F, 0x01, 0xF9};

bool rep_prefixed(const decoded_instruction& insn) {
  for (int i = 0; i < 4 && insn.prefixes.bytes[i]; ++i)
    if (insn.prefixes.bytes[i] == 0xF2 || insn.prefixes.bytes[i] == 0xF3) return true;
  return false;
}

}  // namespace

u64 ioio_exit_info(const decoded_instruction& insn, u64 rdx, bool* ok) {
  u8 op = insn.opcode.bytes[0];
  bool string = op >= 0x6C && op <= 0x6F;
  bool imm_port = op >= 0xE4 && op <= 0xE7;
  bool dx_port = op >= 0xEC && op <= 0xEF;
  *ok = string || imm_port || dx_port;
  if (!*ok) return 0;
  bool in = string ? op <= 0x6D : (op & 2) == 0;
  bool byte_form = (op & 1) == 0;
  u64 info = 0;
  if (in) info |= ioio_type_in;
  if (string) info |= ioio_str;
  if (rep_prefixed(insn)) info |= ioio_rep;
  if (byte_form)
    info |= ioio_sz8;
  else
    info |= insn.operand_size == 2 ? ioio_sz16 : ioio_sz32;
  if (insn.address_size == 2) info |= ioio_a16;
  if (insn.address_size == 4) info |= ioio_a32;
  if (insn.address_size == 8) info |= ioio_a64;
  if (string && !in) info |= u64(3) << ioio_seg_shift;  // OUTS reads through DS
  u16 port = imm_port ? u16(u8(insn.immediate1.value)) : u16(rdx);
  info |= u64(port) << ioio_port_shift;
  return info;
}

namespace {

u32 ioio_size(u64 info) { return (info & ioio_sz8) ? 1 : (info & ioio_sz16) ? 2 : 4; }

void copy_element(volatile u8* to, const volatile u8* from, u32 size) {
  for (u32 i = 0; i < size; ++i) to[i] = from[i];
}

// A 32-bit address size counts with ECX and steps EDI/ESI, and the write clears the upper half.
u64 address_reg(u64 value, u8 address_size) { return address_size == 4 ? u64(u32(value)) : value; }

void serve_string_io(ghcb* g, vc_context* ctx, u64 info) {
  exception_frame* f = ctx->vc_regs;
  const decoded_instruction& insn = ctx->vc_insn;
  u8 asz = insn.address_size;
  u32 size = ioio_size(info);
  bool down = (f->rflags & rflags_df) != 0;
  bool rep = (info & ioio_rep) != 0;
  u64 capacity = ghcb_shared_buffer_size / size;
  u64 count = address_reg(f->rcx, asz);
  u64 n = rep ? (count < capacity ? count : capacity) : 1;
  bool in = (info & ioio_type_in) != 0;
  u64 step = u64(size);
  auto element = [&](u64 base, u64 i) {
    return address_reg(down ? base - i * step : base + i * step, asz);
  };

  if (!in) {
    for (u64 i = 0; i < n; ++i)
      copy_element(g->shared_buffer + i * size,
                   reinterpret_cast<const volatile u8*>(element(f->rsi, i)), size);
  }
  g->sw_scratch = u64(reinterpret_cast<usize>(g->shared_buffer));
  ghcb_mark_valid(g, GHCB_FIELD(sw_scratch));
  if (ghcb_nae_call(g, ctx, exit_ioio, info, n) != nae_done) fail();
  if (in) {
    for (u64 i = 0; i < n; ++i)
      copy_element(reinterpret_cast<volatile u8*>(element(f->rdi, i)), g->shared_buffer + i * size,
                   size);
  }
  u64& pointer = in ? f->rdi : f->rsi;
  pointer = element(pointer, n);
  if (rep) {
    f->rcx = address_reg(count - n, asz);
    // The rest of the count raises the next #VC on the same instruction.
    if (f->rcx != 0) return;
  }
  f->rip += insn.length;
}

void serve_io(ghcb* g, vc_context* ctx) {
  exception_frame* f = ctx->vc_regs;
  bool ok;
  u64 info = ioio_exit_info(ctx->vc_insn, f->rdx, &ok);
  if (!ok) fail();
  if (info & ioio_str) return serve_string_io(g, ctx, info);

  u64 mask = low_mask(8 * ioio_size(info));
  bool in = (info & ioio_type_in) != 0;
  g->rax = in ? 0 : f->rax & mask;
  ghcb_mark_valid(g, GHCB_FIELD(rax));
  if (ghcb_nae_call(g, ctx, exit_ioio, info, 0) != nae_done) fail();
  if (in) {
    if (!ghcb_is_valid(g, GHCB_FIELD(rax))) fail();
    // As the processor does: a byte or word read keeps the rest of RAX, a doubleword read
    // clears the upper half.
    if (ioio_size(info) == 4)
      f->rax = g->rax & mask;
    else
      f->rax = (f->rax & ~mask) | (g->rax & mask);
  }
  f->rip += ctx->vc_insn.length;
}

void serve_cpuid(ghcb* g, vc_context* ctx) {
  exception_frame* f = ctx->vc_regs;
  cpuid_leaf_record r{u32(f->rax), u32(f->rcx), 0, 0, 0, 0};
  int result = cpuid_page_lookup(g, ctx, &r);
  if (result == 0) {
    f->rax = r.eax;
    f->rbx = r.ebx;
    f->rcx = r.ecx;
    f->rdx = r.edx;
  } else if (result == cpuid_err_no_page) {
    g->rax = f->rax;
    ghcb_mark_valid(g, GHCB_FIELD(rax));
    g->rcx = f->rcx;
    ghcb_mark_valid(g, GHCB_FIELD(rcx));
    g->xcr0 = (arch_read_cr4() & cr4_osxsave) ? arch_xgetbv(0) : 1;
    ghcb_mark_valid(g, GHCB_FIELD(xcr0));
    if (ghcb_nae_call(g, ctx, exit_cpuid, 0, 0) != nae_done) fail();
    if (!ghcb_is_valid(g, GHCB_FIELD(rax)) || !ghcb_is_valid(g, GHCB_FIELD(rbx)) ||
        !ghcb_is_valid(g, GHCB_FIELD(rcx)) || !ghcb_is_valid(g, GHCB_FIELD(rdx)))
      fail();
    // The instruction writes 32-bit registers: the upper halves become 0.
    f->rax = u32(g->rax);
    f->rbx = u32(g->rbx);
    f->rcx = u32(g->rcx);
    f->rdx = u32(g->rdx);
  } else {
    fail();
  }
  f->rip += ctx->vc_insn.length;
}

void serve_tsc(ghcb* g, vc_context* ctx, u64 exit_code) {
  exception_frame* f = ctx->vc_regs;
  if (ghcb_nae_call(g, ctx, exit_code, 0, 0) != nae_done) fail();
  bool with_aux = exit_code == exit_rdtscp;
  if (!ghcb_is_valid(g, GHCB_FIELD(rax)) || !ghcb_is_valid(g, GHCB_FIELD(rdx)) ||
      (with_aux && !ghcb_is_valid(g, GHCB_FIELD(rcx))))
    fail();
  // EDX:EAX and ECX, as the instructions write them: the upper halves become 0.
  f->rax = u32(g->rax);
  f->rdx = u32(g->rdx);
  if (with_aux) f->rcx = u32(g->rcx);
  f->rip += ctx->vc_insn.length;
}

}  // namespace

extern "C" {

void vc_handler_early(exception_frame* frame, u64 exit_code) {
  if (exit_code != exit_cpuid) fail();
  if (!bytes_are(reinterpret_cast<const volatile u8*>(frame->rip), insn_cpuid, 2)) fail();
  cpuid_leaf_record r{u32(frame->rax), u32(frame->rcx), 0, 0, 0, 0};
  int result = cpuid_page_lookup(nullptr, nullptr, &r);
  if (result == cpuid_err_no_page) {
    if (ghcb_msr_cpuid(&r) != 0) fail();
  } else if (result != 0) {
    fail();
  }
  frame->rax = r.eax;
  frame->rbx = r.ebx;
  frame->rcx = r.ecx;
  frame->rdx = r.edx;
  if (!plausible(r.leaf, r.eax)) fail();
  frame->rip += 2;
}

void vc_handler_ghcb(exception_frame* frame, u64 exit_code) {
  if (!boot_ghcb && !ghcb_page_init()) fail();
  ghcb* g = boot_ghcb;
  g->sw_exitcode = 0;
  ghcb_clear_valid(g);

  vc_context ctx = {};
  ctx.vc_regs = frame;
  if (exit_code >= 0x40 && exit_code <= 0x5F) fail();

  u8 bytes[max_instruction_length];
  const volatile u8* at = reinterpret_cast<const volatile u8*>(frame->rip);
  for (int i = 0; i < max_instruction_length; ++i) bytes[i] = at[i];
  if (decode_instruction(&ctx.vc_insn, bytes, max_instruction_length, 1) != 0) fail();

  switch (exit_code) {
    case exit_cpuid:
      if (!bytes_are(bytes, insn_cpuid, 2)) fail();
      return serve_cpuid(g, &ctx);
    case exit_rdtsc:
      if (!bytes_are(bytes, insn_rdtsc, 2)) fail();
      return serve_tsc(g, &ctx, exit_code);
    case exit_rdtscp:
      if (!bytes_are(bytes, insn_rdtscp, 3)) fail();
      return serve_tsc(g, &ctx, exit_code);
    case exit_ioio:
      return serve_io(g, &ctx);
    default:
      fail();
  }
}

}  // extern "C"
