#pragma once
// A host stand-in for the machine the real-mode setup runs on: its setup segment, low
// physical memory with an A20 gate, ports (8042, fast gate, UARTs), CPUID, EFLAGS, CR0,
// x87 and MSRs, and the mode switch. Tests program it, run setup code, then inspect it.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/format/types.h"
#include "image/realmode/hw.h"

struct realmode_halted {};  // thrown by realmode_halt_forever
struct realmode_entered_pm {};  // thrown by pm_jump16

struct realmode_port_access {
  u16 port;
  u32 value;
  int width;  // 1 or 2 bytes; 0 for a read
  bool operator==(const realmode_port_access&) const = default;
};

struct realmode_fake_uart {
  u8 ier = 0, fcr = 0, lcr = 0, mcr = 0, dll = 12, dlm = 0;
  std::string out;
};

struct realmode_fake_cpuid {
  u32 eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct realmode_fake_machine {
  u16 ds = 0x1000, fs = 0x1111, gs = 0x2222;
  u16 sp = 0x9000;
  u16 image_end = 0x59E0;
  std::vector<u8> setup_segment = std::vector<u8>(0x10000);
  std::vector<u8> phys = std::vector<u8>(0x110000);  // the first MiB and the wrap area

  // A20 and what opens it.
  bool a20 = false;
  bool kbc_present = true;
  bool kbc_opens_a20 = false;
  bool fast_gate_opens_a20 = false;
  u8 port92 = 0;
  u8 kbc_last_command = 0;

  std::map<u16, realmode_fake_uart> uarts;  // by base port; 0x3F8 and 0x2F8 exist
  std::vector<realmode_port_access> port_log;
  std::function<bool(u16 port, u8* value)> port_in_override;

  std::map<u32, realmode_fake_cpuid> cpuid;  // by leaf (subleaf 0)
  std::vector<u32> cpuid_leaves_read;
  u32 eflags_toggle_mask = 0x240000;  // AC and ID
  u32 cr0 = 0x10;
  u32 cr0_at_fninit = 0;
  bool fpu_present = true;
  std::map<u32, u64> msr;
  std::function<void(u32 index, u64 value)> on_msr_write;

  bool irq_disabled = false;
  u32 pauses = 0;
  std::vector<u32> far_hook_calls;
  rm_table_register idtr{0xFFFF, 0xFFFFFFFF}, gdtr{0, 0};
  u32 jump_block = 0, jump_entry = 0;

  // Host pointers handed out as setup-segment offsets (the setup's globals and stack
  // live in host memory): each gets a 256-byte window from 0xF000 up.
  std::vector<const void*> windows;

  u32 linear(u16 seg, u16 off) const;
  u8& phys_byte(u32 linear_address);
  void put_phys(u32 linear_address, const void* data, size_t n);
  void put_phys_text(u32 linear_address, const std::string& text);
  void put_setup(u16 off, const void* data, size_t n);
  std::vector<realmode_port_access> writes_to(u16 port) const;
};

realmode_fake_machine& rm_machine();
// Fresh machine and a zeroed setup state (block, port hooks, serial port, CPU probe).
void rm_machine_reset();
