#pragma once
// Runs 32-bit image code on the host, in compatibility mode below 4 GiB, with CPUID
// (through the processor's CPUID faulting), RDMSR, WRMSR, VMGEXIT and HLT trapped and served
// by the fakes: the CPUID table of fake::cpu(), its MSRs, and the scripted hypervisor.
#include <functional>
#include <utility>
#include <vector>

#include "image/format/types.h"

namespace compat32 {

struct regs {
  u32 eax, ebx, ecx, edx, esi, edi, ebp;
};

enum class outcome { returned, halted, terminated };

struct result {
  outcome how;
  regs out;
  u32 set, code;    // of a termination
  u64 rsp_at_halt;  // the stack pointer HLT found
};

// False when this machine cannot trap CPUID in user space; tests then skip.
bool available();
// Copies [code, code + size) below 4 GiB and runs `entry` (inside it) as a function.
result call(const void* code, usize size, const void* entry, regs in);
// Runs `entry` where it lies (it must be below 4 GiB: a program linked without PIE), for
// code that reaches its data by its own position.
result call_in_place(const void* code, usize size, const void* entry, regs in);

// CR0 as the 32-bit code sees it (MOV to and from CR0 are trapped too).
struct machine_regs {
  u64* cr0;
  std::vector<u32>* cr0_writes;
  std::function<void(u32)>* on_cr0_write;
};
machine_regs& control();

// 64-bit code run in place with CR3 and CR4 moves trapped (and CR0's).
struct control_regs64 {
  u64 cr3, cr4;
  std::vector<std::pair<int, u64>> writes;  // {CR number, value} in order
  std::function<void(int cr, u64 value)> on_write;
};
control_regs64& control64();
struct result64 {
  outcome how;
  u64 value;
  u64 rsp_at_halt;
};
result64 call64(u64 (*fn)(u64), u64 arg);

// Enters `entry` as an exception handler with the error code pushed; the interrupted EIP
// points at the two bytes `at_eip` (CPUID unless a test says otherwise).
result exception(const void* code, usize size, const void* entry, regs in, u32 error_code,
                 const u8 (&at_eip)[2] = {0x0F, 0xA2});

}  // namespace compat32
