/*
 * Runs image code inside the test process and plays its privileged instructions from a signal
 * handler. run() lays out trampoline, code copy and data block in one low mapping, installs
 * on_trap and jumps in; call64() calls a host function in place. on_trap serves one instruction
 * and resumes after it, or ends the run through leave(), which jumps back to the sigsetjmp of
 * whichever caller is waiting. Everything passes through globals, so runs cannot nest or overlap,
 * and the control registers with their write logs carry over from one run to the next.
 */
#include "testing/fakes/compat32.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "image/arch/cpu.h"
#include "image/arch/guest_ops.h"
#include "image/arch/msr.h"
#include "testing/fakes/fake_guest.h"

extern "C" char compat32_tramp_start[], compat32_tramp_end[], compat32_vc_site[];

namespace compat32 {

namespace {

// The host's arch_prctl codes for CPUID faulting.
constexpr int arch_get_cpuid = 0x1011, arch_set_cpuid = 0x1012;

// The trampoline sits at offset 0, the data block at 0xF000 and the code copy at 0x10000, which
// leaves 0x10000 bytes for the code.
constexpr usize area_size = 0x20000, code_offset = 0x10000, data_offset = 0xF000;
// VMGEXIT need not fault in user space (a hypervisor may take it as a call of its own):
// the copy carries UD2 and this mark in its place.
constexpr u8 vmgexit_mark = 0xCC;

u8* g_area;
u64 g_cr0;
std::vector<u32> g_cr0_writes;
std::function<void(u32)> g_on_cr0_write;
control_regs64 g_ctl;
result64 g_result64;
sigjmp_buf g_back;
result g_result;

// Seven registers fill 0x1C bytes and three words follow, so saved_rsp lands on 0x28 without
// padding. The assertions below pin these offsets.
struct data_block {
  regs r;
  u32 target, kind, error_code;
  u64 saved_rsp;
};
static_assert(sizeof(regs) == 0x1C);
static_assert(__builtin_offsetof(data_block, target) == 0x1C);
static_assert(__builtin_offsetof(data_block, saved_rsp) == 0x28);

bool in_area(u64 ip) { return ip >= u64(usize(g_area)) && ip < u64(usize(g_area)) + area_size; }

// Code run where it was linked (below 4 GiB in a program linked without PIE).
const u8* g_in_place_start;
usize g_in_place_size;
bool in_place(u64 ip) {
  return g_in_place_start && ip >= u64(usize(g_in_place_start)) &&
         ip < u64(usize(g_in_place_start)) + g_in_place_size;
}

u32& reg32(greg_t* g, int r) { return *reinterpret_cast<u32*>(&g[r]); }

// Zero-extends, as the processor does for a 32-bit register result.
void set_reg(greg_t* g, int r, u32 v) { g[r] = greg_t(u64(v)); }

// 64-bit code segment in force (compatibility mode runs on the 32-bit one).
bool wide_mode(const greg_t* g) { return (u64(g[REG_CSGSFS]) & 0xFFFF) == 0x33; }

// Fills both results because it cannot tell whether run() or call64() is waiting. The caller must
// have stored rsp_at_halt in g_result beforehand.
[[noreturn]] void leave(outcome how, u32 set = 0, u32 code = 0) {
  g_result.how = how;
  g_result64.how = how;
  g_result64.rsp_at_halt = g_result.rsp_at_halt;
  g_result.set = set;
  g_result.code = code;
  siglongjmp(g_back, 1);
}

void on_trap(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  u64 ip = u64(g[REG_RIP]);
  // A fault outside the code under test is a real crash of the test program; emulating it would
  // hide the bug.
  if (!in_area(ip) && !in_place(ip)) std::abort();
  const u8* p = reinterpret_cast<const u8*>(ip);
  if (p[0] == 0x0F && p[1] == 0xA2) {
    cpuid_regs r = arch_cpuid(reg32(g, REG_RAX), reg32(g, REG_RCX));
    set_reg(g, REG_RAX, r.eax);
    set_reg(g, REG_RBX, r.ebx);
    set_reg(g, REG_RCX, r.ecx);
    set_reg(g, REG_RDX, r.edx);
    g[REG_RIP] += 2;
  } else if (p[0] == 0x0F && p[1] == 0x32) {
    u64 v = arch_rdmsr(reg32(g, REG_RCX));
    set_reg(g, REG_RAX, u32(v));
    set_reg(g, REG_RDX, u32(v >> 32));
    g[REG_RIP] += 2;
  } else if (p[0] == 0x0F && p[1] == 0x30) {
    arch_wrmsr(reg32(g, REG_RCX), u64(reg32(g, REG_RDX)) << 32 | reg32(g, REG_RAX));
    g[REG_RIP] += 2;
  } else if (p[0] == 0x0F && p[1] == 0x0B && p[2] == vmgexit_mark && p[3] == vmgexit_mark) {
    // The exception is caught here and turned into a jump, so that it does not have to unwind
    // through the signal frame and the interrupted code.
    try {
      arch_vmgexit();
    } catch (const fake::guest_terminated& t) {
      leave(outcome::terminated, t.set, t.code);
    }
    // UD2 and two marks took the place of a four-byte instruction.
    g[REG_RIP] += 4;
  } else if (const u8* q = wide_mode(g) && (p[0] & 0xF0) == 0x40 ? p + 1 : p;
             q[0] == 0x0F && (q[1] == 0x20 || q[1] == 0x22) && (q[2] & 0xC0) == 0xC0) {
    // MOV from or to CR0, CR3 or CR4; the register in ModRM.rm, REX.B extending it.
    static constexpr int gpr[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                    REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                    REG_R12, REG_R13, REG_R14, REG_R15};
    bool wide = wide_mode(g);
    // For 0F 22 D8 the ModRM byte 0xD8 holds rm 0 and reg 3, so RAX goes to CR3; a 0x41 prefix
    // sets REX.B and makes the source R8.
    int r = gpr[(q[2] & 7) | ((q != p && (p[0] & 1)) ? 8 : 0)];
    int cr = (q[2] >> 3) & 7;
    u64* reg = cr == 0 ? &g_cr0 : cr == 3 ? &g_ctl.cr3 : cr == 4 ? &g_ctl.cr4 : nullptr;
    if (!reg) std::abort();
    if (q[1] == 0x20) {
      g[r] = greg_t(*reg);
    } else {
      *reg = cr == 0 && !wide ? u64(reg32(g, r)) : u64(g[r]);
      // The value is stored and logged before the callbacks run, so they already see the new
      // state. A CR0 write enters both logs, cut to 32 bits in g_cr0_writes.
      g_ctl.writes.push_back({cr, *reg});
      if (cr == 0) g_cr0_writes.push_back(u32(*reg));
      if (cr == 0 && g_on_cr0_write) g_on_cr0_write(u32(*reg));
      if (g_ctl.on_write) g_ctl.on_write(cr, *reg);
    }
    // Three bytes of instruction, plus one when q has stepped over a REX prefix.
    g[REG_RIP] += (q - p) + 3;
  } else if (p[0] == 0xF4) {
    g_result.rsp_at_halt = u64(g[REG_RSP]);
    leave(outcome::halted);
  } else {
    std::abort();
  }
}

// The argument says whether CPUID is permitted, so 0 turns the faulting on.
long set_cpuid_faulting(bool on) { return syscall(SYS_arch_prctl, arch_set_cpuid, on ? 0 : 1); }

// Kind 0 is a plain call and 1 an exception entry; 2 means run in place and becomes 0 before the
// trampoline sees it.
result run(const void* code, usize size, const void* entry, regs in, u32 kind, u32 error_code,
           const u8* at_eip = nullptr) {
  if (!g_area) {
    void* m = mmap(nullptr, area_size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) std::abort();
    g_area = static_cast<u8*>(m);
  }
  usize tramp = usize(compat32_tramp_end - compat32_tramp_start);
  // A fresh copy for each run also undoes the two bytes that an earlier exception() patched in.
  std::memcpy(g_area, compat32_tramp_start, tramp);
  if (at_eip) std::memcpy(g_area + (compat32_vc_site - compat32_tramp_start), at_eip, 2);
  bool copy = kind != 2;
  if (!copy) {
    g_in_place_start = static_cast<const u8*>(code);
    g_in_place_size = size;
    kind = 0;
  }
  if (copy) std::memcpy(g_area + code_offset, code, size);
  u8* c = g_area + code_offset;
  // A size of zero skips the loop below: in-place code is the program's own text and must not be
  // patched.
  if (!copy) size = 0;
  // Compares bytes without decoding instructions, so the sequence is replaced wherever it occurs
  // in the copy. Writing i + 4 on the left keeps code shorter than four bytes from wrapping the
  // bound.
  for (usize i = 0; i + 4 <= size; ++i)
    if (c[i] == 0xF3 && c[i + 1] == 0x0F && c[i + 2] == 0x01 && c[i + 3] == 0xD9) {
      c[i] = 0x0F;
      c[i + 1] = 0x0B;
      c[i + 2] = c[i + 3] = vmgexit_mark;
    }
  auto* d = reinterpret_cast<data_block*>(g_area + data_offset);
  d->r = in;
  d->target = copy ? u32(usize(g_area + code_offset +
                               (static_cast<const u8*>(entry) - static_cast<const u8*>(code))))
                   : u32(usize(entry));
  d->kind = kind;
  d->error_code = error_code;

  // The handler needs a stack of its own, because the interrupted code may have put anything in
  // its stack pointer.
  static u8 alt_stack[1 << 16];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  stack_t old_ss;
  sigaltstack(&ss, &old_ss);
  struct sigaction sa{}, old_segv{}, old_ill{};
  sa.sa_sigaction = on_trap;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &old_segv);
  sigaction(SIGILL, &sa, &old_ill);

  g_result = {};
  if (sigsetjmp(g_back, 1) == 0) {
    // Faulting is on just around the run: a CPUID executed by host code elsewhere would reach
    // on_trap and abort.
    set_cpuid_faulting(true);
    reinterpret_cast<void (*)()>(g_area)();
    set_cpuid_faulting(false);
    g_result.how = outcome::returned;
  } else {
    set_cpuid_faulting(false);
  }
  g_result.out = d->r;
  g_in_place_start = nullptr;
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGILL, &old_ill, nullptr);
  sigaltstack(&old_ss, nullptr);
  return g_result;
}

}  // namespace

bool available() {
  if (syscall(SYS_arch_prctl, arch_get_cpuid, 0) < 0) return false;
  if (set_cpuid_faulting(true) != 0) return false;
  set_cpuid_faulting(false);
  return true;
}

result call(const void* code, usize size, const void* entry, regs in) {
  return run(code, size, entry, in, 0, 0);
}

result call_in_place(const void* code, usize size, const void* entry, regs in) {
  // The trampoline's target field has 32 bits, so a higher entry could not be represented.
  if (u64(usize(entry)) >> 32) std::abort();
  return run(code, size, entry, in, 2, 0);
}

// Hands out pointers to this file's globals, so a test sets CR0 before a run and reads the writes
// after it.
machine_regs& control() {
  static machine_regs m;
  m.cr0 = &g_cr0;
  m.cr0_writes = &g_cr0_writes;
  m.on_cr0_write = &g_on_cr0_write;
  return m;
}

control_regs64& control64() { return g_ctl; }

result64 call64(u64 (*fn)(u64), u64 arg) {
  static u8 alt_stack[1 << 16];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  stack_t old_ss;
  sigaltstack(&ss, &old_ss);
  struct sigaction sa{}, old_segv{};
  sa.sa_sigaction = on_trap;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &old_segv);
  g_in_place_start = reinterpret_cast<const u8*>(fn);
  // Faults are recognised in the first 256 bytes from fn; one beyond them, or in a function that
  // fn calls elsewhere, aborts.
  g_in_place_size = 256;
  g_result64 = {};
  g_result = {};
  if (sigsetjmp(g_back, 1) == 0) {
    g_result64.value = fn(arg);
    g_result64.how = outcome::returned;
  }
  g_in_place_start = nullptr;
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaltstack(&old_ss, nullptr);
  return g_result64;
}

result exception(const void* code, usize size, const void* entry, regs in, u32 error_code,
                 const u8 (&at_eip)[2]) {
  return run(code, size, entry, in, 1, error_code, at_eip);
}

}  // namespace compat32
