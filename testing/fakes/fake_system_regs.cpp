/*
 * Backs the register, descriptor-table and cache calls with one static state object that lasts for
 * the whole program, so tests must reset it between cases. IDT loads and paging switches add no
 * entry of their own to the shared event list; they show in their own fields.
 */
#include "testing/fakes/fake_system_regs.h"

#include <cstring>

#include "image/arch/cache.h"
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
void arch_write_cr3(u64 value) {
  auto& s = fake::system_regs();
  s.cr3 = value;
  s.cr3_writes.push_back(value);
  s.events.emplace_back("cr3", value);
}
void arch_run_paging_toggle(u64 code, u64 top_table) {
  auto& s = fake::system_regs();
  s.toggles.emplace_back(code, top_table);
  // The hook runs before the registers change, so it still reads the old CR3 and CR4.
  if (s.on_toggle) s.on_toggle(code, top_table);
  s.cr3 = top_table;
  // XOR, so a second switch takes LA57 (bit 12) back off.
  s.cr4 ^= 1ull << 12;
}
void arch_load_idt(const void* pointer) {
  auto& s = fake::system_regs();
  std::memcpy(&s.idt_limit, pointer, 2);
  // The base follows the two-byte limit unaligned, hence memcpy.
  std::memcpy(&s.idt_base, static_cast<const u8*>(pointer) + 2, 8);
  s.idt_loads++;
}
void arch_load_gdt(const void* pointer) {
  auto& s = fake::system_regs();
  std::memcpy(&s.gdt_limit, pointer, 2);
  std::memcpy(&s.gdt_base, static_cast<const u8*>(pointer) + 2, 8);
  s.gdt_loads++;
  s.events.emplace_back("gdt", s.gdt_base);
}
void arch_disable_interrupts() {
  auto& s = fake::system_regs();
  s.interrupts_enabled = false;
  s.events.emplace_back("cli", 0);
}
void arch_memory_fence() { fake::system_regs().events.emplace_back("fence", 0); }
void arch_flush_cache_line(u64 address) { fake::system_regs().events.emplace_back("flush", address); }
}
