#pragma once
// Host stand-ins for the hardware seam of image/arch. Tests program them (CPUID answers,
// scripted port reads, fake physical memory) and inspect what the code under test did.
// fake::reset() returns every stand-in to its initial state.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "image/arch/cpu.h"
#include "image/format/types.h"

namespace fake {

struct cpu_state {
  bool has_cpuid = true;                                 // RFLAGS.ID can be flipped
  std::map<std::pair<u32, u32>, cpuid_regs> cpuid;       // (leaf, subleaf); missing = zeros
  std::vector<std::pair<u32, u32>> cpuid_log;
  // Runs on every CPUID after the table lookup and may change the answer (a guest whose
  // CPUID traps to a handler answers from elsewhere).
  std::function<void(u32 leaf, u32 subleaf, cpuid_regs& answer)> on_cpuid;
  u64 cr0 = 0x11;                                        // PE, ET
  std::vector<u64> cr0_writes;
  bool fpu_present = true;
  int fninit_count = 0;
  int x87_faults = 0;  // x87 instructions run while CR0.EM or CR0.TS was set
  std::map<u32, u64> msrs;
  std::vector<std::pair<u32, u64>> msr_writes;
  int halt_count = 0;
  int pause_count = 0;
  // RDRAND answers in order (nullopt = no value ready); once they run out, none is ready.
  std::deque<std::optional<u64>> rdrand;
  int rdrand_calls = 0;
  u64 tsc = 0;
  u64 tsc_step = 0;  // added after every RDTSC
  int rdtsc_calls = 0;
  // Runs on every HLT; a test ends a halt loop by throwing from here. Unset: abort.
  std::function<void()> on_halt;

  // The answer for subleaf 0 also serves every subleaf not set on its own.
  void set_cpuid(u32 leaf, cpuid_regs regs, u32 subleaf = 0) { cpuid[{leaf, subleaf}] = regs; }
};

struct port_access {
  bool write;
  int width;  // 1, 2 or 4 bytes
  u16 port;
  u32 value;
  bool operator==(const port_access&) const = default;
};

struct io_state {
  std::vector<port_access> log;
  std::map<u16, std::deque<u32>> scripted_reads;  // served in order, then the handler
  std::function<u32(u16 port, int width)> read_handler;
  std::function<void(u16 port, int width, u32 value)> write_handler;
  u32 default_read = 0xFFFFFFFF;  // an absent device floats high

  void script(u16 port, std::initializer_list<u32> values) {
    auto& q = scripted_reads[port];
    q.insert(q.end(), values);
  }
  std::vector<port_access> writes_to(u16 port) const;
};

struct phys_region {
  u64 base;
  std::vector<u8> bytes;
};

struct physmem_state {
  std::vector<phys_region> regions;
  // Physical addresses are host addresses, unchecked: for tests that place real host memory
  // (such as a page before a guard page) under the code.
  bool passthrough = false;
};

cpu_state& cpu();
io_state& io();
physmem_state& physmem();

// A zeroed region of fake physical memory; the pointer stays valid until reset().
u8* phys_add(u64 base, usize size);

void reset();

}  // namespace fake
