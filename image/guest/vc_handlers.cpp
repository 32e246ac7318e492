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

void serve_string_io(ghcb* g, vc_context* ctx, u64 info) {
  exception_frame* f = ctx->vc_regs;
  const decoded_instruction& insn = ctx->vc_insn;
  u32 size = ioio_size(info);
  bool down = (f->rflags & rflags_df) != 0;
  bool rep = (info & ioio_rep) != 0;
  u64 capacity = ghcb_shared_buffer_size / size;
  u64 n = rep ? (f->rcx < capacity ? f->rcx : capacity) : 1;
  bool in = (info & ioio_type_in) != 0;
  u64 step = u64(size);

  if (!in) {
    for (u64 i = 0; i < n; ++i) {
      u64 from = down ? f->rsi - i * step : f->rsi + i * step;
      copy_element(g->shared_buffer + i * size, reinterpret_cast<const volatile u8*>(from), size);
    }
  }
  g->sw_scratch = u64(reinterpret_cast<usize>(g->shared_buffer));
  ghcb_mark_valid(g, GHCB_FIELD(sw_scratch));
  if (ghcb_nae_call(g, ctx, exit_ioio, info, n) != nae_done) fail();
  if (in) {
    for (u64 i = 0; i < n; ++i) {
      u64 to = down ? f->rdi - i * step : f->rdi + i * step;
      copy_element(reinterpret_cast<volatile u8*>(to), g->shared_buffer + i * size, size);
    }
  }
  u64 moved = n * step;
  u64& pointer = in ? f->rdi : f->rsi;
  pointer = down ? pointer - moved : pointer + moved;
  if (rep) {
    f->rcx -= n;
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
    f->rax = g->rax;
    f->rbx = g->rbx;
    f->rcx = g->rcx;
    f->rdx = g->rdx;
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
  f->rax = g->rax;
  f->rdx = g->rdx;
  if (with_aux) f->rcx = g->rcx;
  f->rip += ctx->vc_insn.length;
}

}  // namespace

extern "C" {

void vc_handler_early(exception_frame* frame, u64 exit_code) {
  if (exit_code != exit_cpuid) fail();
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
      return serve_cpuid(g, &ctx);
    case exit_rdtsc:
    case exit_rdtscp:
      return serve_tsc(g, &ctx, exit_code);
    case exit_ioio:
      return serve_io(g, &ctx);
    default:
      fail();
  }
}

}  // extern "C"
