#pragma once
// Host stand-ins for image/arch/system_regs.h: tests set the registers and read back the
// exception-table pointer the code under test loaded.
#include "image/format/types.h"

namespace fake {

struct system_regs_state {
  u64 cr2 = 0;
  u64 cr3 = 0;
  u64 cr4 = 0;
  int idt_loads = 0;
  u16 idt_limit = 0;
  u64 idt_base = 0;
};

system_regs_state& system_regs();
void reset_system_regs();

}  // namespace fake
