#pragma once
// Host stand-ins for image/arch/system_regs.h and cache.h: tests set the registers and read back
// the exception-table pointer, the CR3 loads, the paging switches and the cache flushes the code
// under test made.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "image/format/types.h"

namespace fake {

struct system_regs_state {
  u64 cr2 = 0;
  u64 cr3 = 0;
  u64 cr4 = 0;
  int idt_loads = 0;
  u16 idt_limit = 0;
  u64 idt_base = 0;
  int gdt_loads = 0;
  u16 gdt_limit = 0;
  u64 gdt_base = 0;
  bool interrupts_enabled = true;  // RFLAGS.IF
  std::vector<u64> cr3_writes;
  // Every fence ("fence", 0), line flush ("flush", address), CR3 load ("cr3", value),
  // descriptor-table load ("gdt", base) and interrupt masking ("cli", 0) in order; tests may
  // add their own events to see how they interleave.
  std::vector<std::pair<std::string, u64>> events;
  // A paging switch: CR3 becomes the table and CR4.LA57 flips; on_toggle runs first and sees
  // the memory as the switch code would.
  std::vector<std::pair<u64, u64>> toggles;  // (code address, table)
  std::function<void(u64 code, u64 table)> on_toggle;
};

system_regs_state& system_regs();
void reset_system_regs();

}  // namespace fake
