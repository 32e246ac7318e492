// The 32-bit firmware path's assembly on the host: the 32-bit entries in compatibility mode
// (compat32), and firmware_call32 reaching a fake 32-bit function with the machine's
// privileged steps trapped and emulated here, including the undefined upper register halves
// that a return from compatibility mode leaves.
#include <asm/ldt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include "image/efi-stub/mixed_mode.h"
#include "testing/fakes/compat32.h"
#include "testing/fakes/fake_hw.h"

extern "C" {
u8 native_firmware_flag = 1;
u64 firmware_call32(u32 function, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7);
extern char compat_entry32[], efi_handoff_entry32[], fake_fw_function32[], fake_fw_checkpoint[],
    head_entry32[];
extern u16 fake_fw_segments[4];  // DS, ES, FS, GS as the fake function found them
extern u32 head_entry32_esi;
extern u8 _bss_start[], _bss_end[];
extern char __executable_start[], etext[];

struct thunk_probe_in {
  u64 stack_top, function, args[8], rbx, rbp, r12, r13, r14, r15, ds, es;
};
struct thunk_probe_out {
  u64 rax, rbx, rbp, r12, r13, r14, r15, rsp_before, rsp_after, ss_before, ss, ds, es;
};
void thunk_probe(const thunk_probe_in* in, thunk_probe_out* out);
void resume_probe();
extern u64 resume_seen[6];  // rsp, rdi, rsi, rdx, rcx at the continuation; 1 stub entry, 2 PE
extern u64 probe_fs_base;
}

namespace {

constexpr u16 user32_cs = 0x23, user_ds = 0x2b, user64_cs = 0x33;
// The firmware's data selector in the thunk tests: a flat data segment of the process's own
// descriptor table (entry 1, table bit, RPL 3), so that it differs from the host's SS.
constexpr int fw_data_ldt_entry = 1;
constexpr u16 fw_data = fw_data_ldt_entry << 3 | 4 | 3;
constexpr u16 stub_code64 = 0x10;
constexpr u32 efi_unsupported32 = 0x80000003;

// A processor that qualifies, and one without long mode.
void cpu(bool long_mode) {
  fake::reset();
  fake::cpu().set_cpuid(0, {1, 0x68747541, 0x444D4163, 0x69746E65});  // "AuthenticAMD"
  fake::cpu().set_cpuid(1, {0x00A00F11, 0, 0, 0x07008161});
  fake::cpu().set_cpuid(0x80000000, {0x80000001, 0, 0, 0});
  fake::cpu().set_cpuid(0x80000001, {0, 0, 0, long_mode ? 1u << 29 : 0});
}

class Entries32 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!compat32::available()) GTEST_SKIP() << "no CPUID faulting on this machine";
    std::memset(&mixed_mode_state, 0, sizeof mixed_mode_state);
    native_firmware_flag = 1;
    head_entry32_esi = 0;
    *compat32::control().cr0 = 0x80000011;  // the firmware may run with paging on
    compat32::control().cr0_writes->clear();
  }
  // The entries run where they were linked; everything they reach lies in the text.
  static compat32::result run(char* entry, compat32::regs in) {
    return compat32::call_in_place(__executable_start,
                                   static_cast<usize>(etext - __executable_start), entry, in);
  }
};

const compat32::regs firmware_regs = {0x1e9ec010, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};

TEST_F(Entries32, CompatEntryRefusesAProcessorWithoutLongModeKeepingTheFirmwaresRegisters) {
  cpu(false);
  const auto r = run(compat_entry32, firmware_regs);
  ASSERT_EQ(r.how, compat32::outcome::returned);
  EXPECT_EQ(r.out.eax, efi_unsupported32);
  EXPECT_EQ(r.out.ebx, 0x1111u);
  EXPECT_EQ(r.out.esi, 0x4444u);
  EXPECT_EQ(r.out.edi, 0x5555u);
  EXPECT_EQ(r.out.ebp, 0x6666u);
  EXPECT_EQ(native_firmware_flag, 1);
  EXPECT_EQ(mixed_mode_state.fw_esp, 0u);
}

// The compat32 call leaves [ret][target][EAX slot][EBX slot]... on the stack, so the image
// handle the entries see is the entry's own address, the system table the EAX value and a
// handover block the EBX value.
struct entry_case {
  const char* name;
  char* entry;
  bool handover;
};

TEST_F(Entries32, EntriesSaveTheFirmwareAndHandTheHeadATemporaryBlock) {
  const entry_case cases[] = {
      {"compat_entry32", compat_entry32, false},
      {"efi_handoff_entry32", efi_handoff_entry32, true},
  };
  u32 saved_esp[2] = {};
  for (const auto& c : cases) {
    SetUp();
    cpu(true);
    std::memset(_bss_start, 0xA5, static_cast<usize>(_bss_end - _bss_start));
    const auto r = run(c.entry, firmware_regs);
    ASSERT_EQ(r.how, compat32::outcome::halted) << c.name;
    const auto& s = mixed_mode_state;
    saved_esp[c.handover] = s.fw_esp;
    EXPECT_EQ(s.fw_image_handle, static_cast<u32>(reinterpret_cast<usize>(c.entry))) << c.name;
    EXPECT_EQ(s.fw_system_table, firmware_regs.eax) << c.name;
    EXPECT_EQ(s.handover_block, c.handover ? firmware_regs.ebx : 0u) << c.name;
    EXPECT_EQ(s.fw_cs, user32_cs) << c.name;
    EXPECT_EQ(s.fw_ds, user_ds) << c.name;
    // The 6-byte forms: the upper base halves stay 0 for the 64-bit loads.
    EXPECT_EQ(s.fw_gdtr_base >> 32, 0u) << c.name;
    EXPECT_EQ(s.fw_idtr_base >> 32, 0u) << c.name;
    EXPECT_EQ(native_firmware_flag, 0) << c.name;
    // The temporary block lies right below the saved stack pointer, and the head gets it.
    EXPECT_EQ(r.rsp_at_halt, s.fw_esp - 4096) << c.name;
    ASSERT_EQ(head_entry32_esi, s.fw_esp - 4096) << c.name;
    const auto* block = reinterpret_cast<const u8*>(static_cast<usize>(head_entry32_esi));
    u32 alignment, footprint;
    std::memcpy(&alignment, block + 0x230, 4);
    std::memcpy(&footprint, block + 0x260, 4);
    EXPECT_EQ(alignment, 0x1000u) << c.name;
    EXPECT_EQ(footprint, 0xD8D000u) << c.name;
    // Paging off before the head runs.
    ASSERT_FALSE(compat32::control().cr0_writes->empty()) << c.name;
    EXPECT_EQ(compat32::control().cr0_writes->back(), 0x11u) << c.name;
    // Only the handover entry clears the zero-initialised memory (the PE loader did for the
    // other).
    const bool cleared = _bss_start[0] == 0 && _bss_end[-1] == 0;
    EXPECT_EQ(cleared, c.handover) << c.name;
  }
  // compat_entry32 keeps the firmware's stack pointer (at its return address); the handover
  // entry's ends above its three arguments.
  EXPECT_EQ(saved_esp[1] - saved_esp[0], 16u);
}

// mixed_mode_resume64 goes back to the firmware's stack, aligned as a call leaves it, and
// continues in the stub's main flow with the loader's block or in the PE entry (UEFI x64
// convention, with its shadow space), whatever the low bits of the firmware's ESP.
TEST(Resume64, BackOnTheFirmwaresStackAsIfCalled) {
  auto* stack = static_cast<u8*>(mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ASSERT_NE(stack, MAP_FAILED);
  const u32 top = static_cast<u32>(reinterpret_cast<usize>(stack)) + 0x8000;
  struct row {
    u32 esp_low_bits, block;
  };
  const row rows[] = {{0, 0}, {4, 0}, {8, 0}, {0xC, 0}, {0, 0x1d556000}, {4, 0x1d556000},
                      {0xC, 0x1d556000}};
  for (const auto& r : rows) {
    std::memset(&mixed_mode_state, 0, sizeof mixed_mode_state);
    mixed_mode_state.fw_esp = top + r.esp_low_bits;
    mixed_mode_state.fw_image_handle = 0x1e5a0e18;
    mixed_mode_state.fw_system_table = 0x1e9ec010;
    mixed_mode_state.handover_block = r.block;
    std::memset(resume_seen, 0, 6 * sizeof(u64));
    resume_probe();
    const u64 rsp = resume_seen[0];
    SCOPED_TRACE(testing::Message() << "esp +" << r.esp_low_bits << " block " << r.block);
    EXPECT_EQ(rsp % 16, 8u);  // a return address below a 16-byte aligned stack
    if (r.block) {
      EXPECT_EQ(resume_seen[5], 1u);
      EXPECT_EQ(resume_seen[1], 0x1e5a0e18u);
      EXPECT_EQ(resume_seen[2], 0x1e9ec010u);
      EXPECT_EQ(resume_seen[3], r.block);
      EXPECT_LE(rsp + 8, mixed_mode_state.fw_esp);
    } else {
      EXPECT_EQ(resume_seen[5], 2u);
      EXPECT_EQ(resume_seen[4], 0x1e5a0e18u);
      EXPECT_EQ(resume_seen[3], 0x1e9ec010u);
      EXPECT_LE(rsp + 8 + 32, mixed_mode_state.fw_esp);
    }
    // Nothing of the firmware's stack above its pointer is reused: at most the alignment.
    EXPECT_GE(rsp + 8 + (r.block ? 0 : 32) + 16, mixed_mode_state.fw_esp);
  }
  munmap(stack, 0x10000);
}

// ---- firmware_call32 ----

// The machine as the thunk changes it, emulated by the trap handler. The handler runs while
// the host's thread pointer may be gone (the thunk loads FS), so it touches only these
// globals: no library calls, no stack protector.
struct emulated {
  u64 cr0, cr3, cr4, efer;
  u16 gdt_limit, idt_limit;
  u64 gdt_base, idt_base;
  bool interrupts;
};
struct at_callee {
  bool seen;
  u64 cr0, efer;
  u16 gdt_limit, idt_limit;
  u64 gdt_base, idt_base;
  u16 cs, ss;
  u32 esp;
  u32 slots[8];
  u8 area_gdtr[10], area_idtr[10];  // the stub's tables as the thunk saved them
};
struct at_return {
  bool seen;
  u64 cr0, cr4, efer;
  u16 gdt_limit, idt_limit;
  u64 gdt_base, idt_base;
  bool interrupts;
};
enum event : u8 { ev_lgdt, ev_lidt, ev_cli, ev_callee, ev_long_mode_return };

emulated g_m;
at_callee g_callee;
at_return g_return;
event g_events[64];
int g_event_count;
bool g_unknown;
constexpr u64 scribble = 0xBAD0BAD000000000ull;

void note(event e) {
  if (g_event_count < 64) g_events[g_event_count++] = e;
}

u64& reg(greg_t* g, int n) {
  static constexpr int map[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                  REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                  REG_R12, REG_R13, REG_R14, REG_R15};
  return *reinterpret_cast<u64*>(&g[map[n]]);
}

// The memory operand of a ModRM byte at p (REX.B/X in rex); *len gets the bytes it takes.
u64 operand_address(greg_t* g, const u8* p, u8 rex, bool wide, u64 next_ip_base, int* len) {
  const u8 modrm = p[0], mod = modrm >> 6, rm = modrm & 7;
  int n = 1;
  u64 a = 0;
  if (rm == 4) {
    const u8 sib = p[1], base = (sib & 7) | (rex & 1 ? 8 : 0),
             index = ((sib >> 3) & 7) | (rex & 2 ? 8 : 0);
    n = 2;
    if ((sib & 7) == 5 && mod == 0) {
      s32 d;
      std::memcpy(&d, p + 2, 4);
      a = static_cast<u64>(static_cast<s64>(d));
      n += 4;
    } else {
      a = reg(g, base);
    }
    if (index != 4) a += reg(g, index) << (sib >> 6);
  } else if (rm == 5 && mod == 0) {
    s32 d;
    std::memcpy(&d, p + 1, 4);
    n = 5;
    // RIP-relative in 64-bit mode (the end of the instruction is added by the caller).
    a = wide ? next_ip_base + static_cast<u64>(static_cast<s64>(d)) : static_cast<u32>(d);
  } else {
    a = reg(g, rm | (rex & 1 ? 8 : 0));
  }
  if (mod == 1) {
    a += static_cast<u64>(static_cast<s64>(static_cast<s8>(p[n])));
    n += 1;
  } else if (mod == 2) {
    s32 d;
    std::memcpy(&d, p + n, 4);
    a += static_cast<u64>(static_cast<s64>(d));
    n += 4;
  }
  *len = n;
  return wide ? a : static_cast<u32>(a);
}

void copy(void* d, const void* s, usize n) {
  auto* a = static_cast<volatile u8*>(d);
  const auto* b = static_cast<const u8*>(s);
  for (usize i = 0; i < n; ++i) a[i] = b[i];
}

void on_trap(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  u64& csgsfs = *reinterpret_cast<u64*>(&g[REG_CSGSFS]);
  const bool wide = (csgsfs & 0xFFFF) == user64_cs;
  const u64 ip = static_cast<u64>(g[REG_RIP]);
  const u8* p = reinterpret_cast<const u8*>(ip);
  u8 rex = 0;
  int pre = 0;
  if (wide && (p[0] & 0xF0) == 0x40) {
    rex = p[0];
    pre = 1;
  }
  const u8* q = p + pre;
  u64 next = ip;
  if (q[0] == 0x0F && q[1] == 0x01 && (q[2] >> 6) != 3 && ((q[2] >> 3) & 7) <= 3) {
    // SGDT, SIDT, LGDT, LIDT: a 2-byte limit and a 4- or 8-byte base.
    const int op = (q[2] >> 3) & 7;
    int len = 0;
    // RIP-relative operands count from the next instruction: compute the length first.
    operand_address(g, q + 2, rex, wide, 0, &len);
    next = ip + static_cast<u64>(pre + 2 + len);
    const u64 a = operand_address(g, q + 2, rex, wide, next, &len);
    auto* mem = reinterpret_cast<u8*>(a);
    const usize base_bytes = wide ? 8 : 4;
    u16* limit = op == 0 || op == 2 ? &g_m.gdt_limit : &g_m.idt_limit;
    u64* base = op == 0 || op == 2 ? &g_m.gdt_base : &g_m.idt_base;
    if (op <= 1) {
      copy(mem, limit, 2);
      copy(mem + 2, base, base_bytes);
    } else {
      u64 b = 0;
      copy(limit, mem, 2);
      copy(&b, mem + 2, base_bytes);
      *base = b;
      note(op == 2 ? ev_lgdt : ev_lidt);
    }
  } else if (q[0] == 0x0F && q[1] == 0x00 && ((q[2] >> 3) & 7) == 2 && (q[2] >> 6) == 3) {
    next = ip + static_cast<u64>(pre + 3);  // LLDT of a register
  } else if (q[0] == 0xFA) {
    g_m.interrupts = false;
    note(ev_cli);
    next = ip + static_cast<u64>(pre + 1);
  } else if (q[0] == 0x0F && (q[1] == 0x20 || q[1] == 0x22) && (q[2] >> 6) == 3) {
    const int cr = (q[2] >> 3) & 7, r = (q[2] & 7) | (rex & 1 ? 8 : 0);
    u64* v = cr == 0 ? &g_m.cr0 : cr == 3 ? &g_m.cr3 : cr == 4 ? &g_m.cr4 : nullptr;
    if (!v) {
      g_unknown = true;
      _exit(3);
    }
    if (q[1] == 0x20)
      reg(g, r) = wide ? *v : static_cast<u32>(*v);
    else
      *v = wide ? reg(g, r) : static_cast<u32>(reg(g, r));
    next = ip + static_cast<u64>(pre + 3);
  } else if (q[0] == 0x0F && (q[1] == 0x32 || q[1] == 0x30)) {
    if (static_cast<u32>(reg(g, 1)) != 0xC0000080) _exit(4);
    if (q[1] == 0x32) {
      reg(g, 0) = static_cast<u32>(g_m.efer);
      reg(g, 2) = static_cast<u32>(g_m.efer >> 32);
    } else {
      g_m.efer = static_cast<u32>(reg(g, 0)) | static_cast<u64>(static_cast<u32>(reg(g, 2))) << 32;
    }
    next = ip + static_cast<u64>(pre + 2);
  } else if (!wide && p[0] == 0xF4 && ip == reinterpret_cast<u64>(fake_fw_checkpoint)) {
    at_callee& c = g_callee;
    c.seen = true;
    c.cr0 = g_m.cr0;
    c.efer = g_m.efer;
    c.gdt_limit = g_m.gdt_limit;
    c.gdt_base = g_m.gdt_base;
    c.idt_limit = g_m.idt_limit;
    c.idt_base = g_m.idt_base;
    c.cs = static_cast<u16>(csgsfs);
    c.ss = static_cast<u16>(csgsfs >> 48);
    c.esp = static_cast<u32>(reg(g, 4));
    const auto* frame = reinterpret_cast<const u8*>(static_cast<u64>(c.esp) + 4);
    copy(c.slots, frame, 32);
    copy(c.area_gdtr, frame + 32, 10);
    copy(c.area_idtr, frame + 48, 10);
    note(ev_callee);
    // What leaving long mode through compatibility mode may do to the registers: every upper
    // half and all of R8-R15 are gone (the callee keeps the low halves it must keep).
    for (int r = 0; r < 16; ++r) {
      if (r == 4) continue;
      u64& v = reg(g, r);
      v = r >= 8 ? scribble | 0x0BADF00D : scribble | static_cast<u32>(v);
    }
    next = ip + 1;
  } else if (!wide && p[0] == 0xCB) {
    // The far return into 64-bit mode, with the stub's code selector.
    const u32 esp = static_cast<u32>(reg(g, 4));
    u32 eip, cs;
    copy(&eip, reinterpret_cast<const void*>(static_cast<u64>(esp)), 4);
    copy(&cs, reinterpret_cast<const void*>(static_cast<u64>(esp) + 4), 4);
    if (cs != stub_code64) _exit(5);
    g_return = {true, g_m.cr0, g_m.cr4, g_m.efer, g_m.gdt_limit, g_m.idt_limit,
                g_m.gdt_base, g_m.idt_base, g_m.interrupts};
    note(ev_long_mode_return);
    reg(g, 4) = static_cast<u64>(esp) + 8;
    csgsfs = (csgsfs & ~0xFFFFull) | user64_cs;
    next = eip;
  } else {
    g_unknown = true;
    _exit(6);
  }
  g[REG_RIP] = static_cast<greg_t>(next);
}

class Thunk : public ::testing::Test {
 protected:
  void SetUp() override {
    user_desc flat{};
    flat.entry_number = fw_data_ldt_entry;
    flat.limit = 0xFFFFF;
    flat.seg_32bit = 1;
    flat.limit_in_pages = 1;
    flat.useable = 1;
    if (syscall(SYS_modify_ldt, 0x11 /* write */, &flat, sizeof flat) != 0)
      GTEST_SKIP() << "no descriptor table of its own for this process";
    stack_ = static_cast<u8*>(mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(stack_, MAP_FAILED);
    std::memset(&mixed_mode_state, 0, sizeof mixed_mode_state);
    mixed_mode_state.fw_cs = user32_cs;
    mixed_mode_state.fw_ds = fw_data;
    mixed_mode_state.fw_gdtr_limit = 0x7F;
    mixed_mode_state.fw_gdtr_base = 0xAAAA0000;
    mixed_mode_state.fw_idtr_limit = 0x3FF;
    mixed_mode_state.fw_idtr_base = 0xBBBB0000;
    g_m = {0x80050033, 0x1C0DE000, 0x620, 0xD00, 0x2F, 0xFFF, 0x0C0FF000, 0x0C0FE000, false};
    g_callee = {};
    std::memset(fake_fw_segments, 0, sizeof fake_fw_segments);
    g_return = {};
    g_event_count = 0;
    ASSERT_EQ(syscall(SYS_arch_prctl, 0x1003 /* ARCH_GET_FS */, &probe_fs_base), 0);

    static u8 alt[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    sigaltstack(&ss, &old_stack_);
    struct sigaction sa{};
    sa.sa_sigaction = on_trap;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_segv_);
    sigaction(SIGILL, &sa, &old_ill_);
  }
  void TearDown() override {
    sigaction(SIGSEGV, &old_segv_, nullptr);
    sigaction(SIGILL, &old_ill_, nullptr);
    sigaltstack(&old_stack_, nullptr);
    if (stack_ && stack_ != MAP_FAILED) munmap(stack_, stack_size);
  }
  u64 stack_top() const { return reinterpret_cast<u64>(stack_) + stack_size; }

  static constexpr usize stack_size = 0x10000;
  u8* stack_ = nullptr;
  stack_t old_stack_{};
  struct sigaction old_segv_{}, old_ill_{};
};

TEST_F(Thunk, CallsThe32BitFunctionAndKeepsTheCallersRegisters) {
  thunk_probe_in in{};
  in.stack_top = stack_top();
  in.function = reinterpret_cast<u64>(fake_fw_function32);
  // Upper halves that must not reach the 32-bit slots.
  for (int i = 0; i < 8; ++i) in.args[i] = 0xDEAD000000000000ull | (0x11110000u + u64(i));
  in.rbx = 0x1111222233334444;
  in.rbp = 0x5555666677778888;
  in.r12 = 0x0123456789ABCDEF;
  in.r13 = 0xFEDCBA9876543210;
  in.r14 = 0x0F0F0F0F0F0F0F0F;
  in.r15 = 0xF0F0F0F0F0F0F0F0;
  in.ds = user_ds;  // two different selectors, so that a mix-up on the way back shows
  in.es = 0;
  thunk_probe_out out{};
  thunk_probe(&in, &out);
  ASSERT_FALSE(g_unknown);

  // Back in 64-bit mode: the status zero-extended (the layer widens it), the callee-saved
  // registers and the stack pointer as they were, the stack 16-byte aligned.
  EXPECT_EQ(out.rax, 0x80000005u);
  EXPECT_EQ(out.rbx, in.rbx);
  EXPECT_EQ(out.rbp, in.rbp);
  EXPECT_EQ(out.r12, in.r12);
  EXPECT_EQ(out.r13, in.r13);
  EXPECT_EQ(out.r14, in.r14);
  EXPECT_EQ(out.r15, in.r15);
  EXPECT_EQ(out.rsp_after, out.rsp_before);
  EXPECT_EQ(out.rsp_after % 16, 0u);
  // The caller's data segments come back, whatever the firmware's were.
  ASSERT_NE(out.ss_before, fw_data);
  EXPECT_EQ(out.ss, out.ss_before);
  EXPECT_EQ(out.ds, in.ds);
  EXPECT_EQ(out.es, in.es);

  // The callee ran in 32-bit protected mode without paging, on the firmware's tables and
  // segments, with the eight low halves in order as its frame.
  ASSERT_TRUE(g_callee.seen);
  EXPECT_EQ(g_callee.cr0 & 0x80000000, 0u);
  EXPECT_EQ(g_callee.efer & 0x100, 0u);
  EXPECT_EQ(g_callee.gdt_limit, 0x7F);
  EXPECT_EQ(g_callee.gdt_base, 0xAAAA0000u);
  EXPECT_EQ(g_callee.idt_limit, 0x3FF);
  EXPECT_EQ(g_callee.idt_base, 0xBBBB0000u);
  EXPECT_EQ(g_callee.cs, user32_cs);
  EXPECT_EQ(g_callee.ss, fw_data);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fake_fw_segments[i], fw_data) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_callee.slots[i], 0x11110000u + u32(i)) << i;
  EXPECT_EQ((g_callee.esp + 4) % 16, 0u);
  EXPECT_LT(g_callee.esp, out.rsp_before);

  // Back to long mode with paging, PAE and LME, interrupts off before the stub's tables return,
  // which are the ones the thunk found.
  ASSERT_TRUE(g_return.seen);
  EXPECT_NE(g_return.cr0 & 0x80000000, 0u);
  EXPECT_NE(g_return.cr4 & 0x20, 0u);
  EXPECT_NE(g_return.efer & 0x100, 0u);
  EXPECT_FALSE(g_return.interrupts);
  u16 limit;
  u32 base;
  std::memcpy(&limit, g_callee.area_gdtr, 2);
  std::memcpy(&base, g_callee.area_gdtr + 2, 4);
  EXPECT_EQ(g_return.gdt_limit, limit);
  EXPECT_EQ(g_return.gdt_base, base);
  std::memcpy(&limit, g_callee.area_idtr, 2);
  std::memcpy(&base, g_callee.area_idtr + 2, 4);
  EXPECT_EQ(g_return.idt_limit, limit);
  EXPECT_EQ(g_return.idt_base, base);

  // Order: the firmware's tables before the callee; interrupts off before the stub's come back.
  const event order[] = {ev_lidt, ev_lgdt, ev_callee, ev_cli, ev_lidt, ev_lgdt,
                         ev_long_mode_return};
  ASSERT_EQ(g_event_count, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g_events[i], order[i]) << i;
}

}  // namespace
