#include "testing/fakes/fake_system_regs.h"

#include <cstring>

#include "image/arch/system_regs.h"

namespace fake {

system_regs_state& system_regs() {
  static system_regs_state state;
  return state;
}

void reset_system_regs() { system_regs() = {}; }

}  // namespace fake

extern "C" {
u64 arch_read_cr2() { return fake::system_regs().cr2; }
u64 arch_read_cr3() { return fake::system_regs().cr3; }
u64 arch_read_cr4() { return fake::system_regs().cr4; }
void arch_load_idt(const void* pointer) {
  auto& s = fake::system_regs();
  std::memcpy(&s.idt_limit, pointer, 2);
  std::memcpy(&s.idt_base, static_cast<const u8*>(pointer) + 2, 8);
  s.idt_loads++;
}
}
