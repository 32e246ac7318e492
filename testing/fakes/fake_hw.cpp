/*
 * Implements the hardware access functions on the host over three global states for CPU, ports and
 * physical memory. Tests fill in answers beforehand and read logs and counters afterwards. Port
 * accesses of the three widths share port_read and port_write. Misuse that has no sensible answer,
 * such as an access outside the fake memory, prints a message and aborts.
 */
#include "testing/fakes/fake_hw.h"

#include <cstdio>
#include <cstdlib>

#include "image/arch/control_regs.h"
#include "image/arch/cpu.h"
#include "image/arch/io.h"
#include "image/arch/msr.h"
#include "image/arch/physmem.h"
#include "image/arch/x87.h"

namespace fake {

namespace {
cpu_state g_cpu;
io_state g_io;
physmem_state g_phys;

[[noreturn]] void die(const char* what, u64 a, u64 b) {
  std::fprintf(stderr, "fake hardware: %s (0x%llx, 0x%llx)\n", what, (unsigned long long)a,
               (unsigned long long)b);
  std::abort();
}

// A set EM or TS bit counts as a fault, whether or not an FPU is present.
bool x87_usable() {
  if (g_cpu.cr0 & (cr0_em | cr0_ts)) {
    g_cpu.x87_faults++;
    return false;
  }
  return g_cpu.fpu_present;
}

u32 port_read(u16 port, int width) {
  // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; widths 1 and 2
  // give 0xFF and 0xFFFF.
  u32 mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  u32 v;
  auto it = g_io.scripted_reads.find(port);
  // A script that has run dry falls through to the handler, then to the default.
  if (it != g_io.scripted_reads.end() && !it->second.empty()) {
    v = it->second.front();
    it->second.pop_front();
  } else if (g_io.read_handler) {
    v = g_io.read_handler(port, width);
  } else {
    v = g_io.default_read;
  }
  // Masked before logging, so the log holds what the caller gets: the default reads as 0xFF
  // through a byte port.
  v &= mask;
  g_io.log.push_back({false, width, port, v});
  return v;
}

void port_write(u16 port, int width, u32 value) {
  // Logged first, so the entry survives a handler that throws.
  g_io.log.push_back({true, width, port, value});
  if (g_io.write_handler) g_io.write_handler(port, width, value);
}
}  // namespace

cpu_state& cpu() { return g_cpu; }
io_state& io() { return g_io; }
physmem_state& physmem() { return g_phys; }

std::vector<port_access> io_state::writes_to(u16 port) const {
  std::vector<port_access> out;
  for (const auto& a : log)
    if (a.write && a.port == port) out.push_back(a);
  return out;
}

u8* phys_add(u64 base, usize size) {
  for (const auto& r : g_phys.regions)
    if (base < r.base + r.bytes.size() && r.base < base + size) die("overlapping region", base, size);
  // Growing this vector moves the regions, and a moved byte vector keeps its buffer, so pointers
  // handed out earlier stay valid.
  g_phys.regions.push_back({base, std::vector<u8>(size)});
  return g_phys.regions.back().bytes.data();
}

void reset() {
  g_cpu = cpu_state{};
  g_io = io_state{};
  g_phys = physmem_state{};
}

}  // namespace fake


extern "C" {

cpuid_regs arch_cpuid(u32 leaf, u32 subleaf) {
  auto& c = fake::cpu();
  c.cpuid_log.push_back({leaf, subleaf});
  auto it = c.cpuid.find({leaf, subleaf});
  // Leaves without an entry for this subleaf fall back to subleaf 0.
  if (it == c.cpuid.end()) it = c.cpuid.find({leaf, 0});
  cpuid_regs r = it == c.cpuid.end() ? cpuid_regs{} : it->second;
  if (c.on_cpuid) c.on_cpuid(leaf, subleaf, r);
  return r;
}

bool arch_eflags_id_toggles() { return fake::cpu().has_cpuid; }

void arch_halt() {
  auto& c = fake::cpu();
  c.halt_count++;
  if (!c.on_halt) {
    std::fprintf(stderr, "fake hardware: HLT with no on_halt handler\n");
    std::abort();
  }
  c.on_halt();
}

void arch_pause() { fake::cpu().pause_count++; }

bool arch_rdrand64(u64* value) {
  auto& c = fake::cpu();
  c.rdrand_calls++;
  if (c.rdrand.empty()) return false;
  auto v = c.rdrand.front();
  c.rdrand.pop_front();
  // An empty entry is used up and reports failure, leaving the caller's value unwritten.
  if (!v) return false;
  *value = *v;
  return true;
}

u64 arch_rdtsc() {
  auto& c = fake::cpu();
  c.rdtsc_calls++;
  u64 v = c.tsc;
  c.tsc += c.tsc_step;
  return v;
}

u64 arch_read_cr0() { return fake::cpu().cr0; }
void arch_write_cr0(u64 value) {
  fake::cpu().cr0 = value;
  fake::cpu().cr0_writes.push_back(value);
}

void arch_fninit() {
  fake::cpu().fninit_count++;
  fake::x87_usable();
}
// Without a usable x87 the scratch value comes back unchanged, as when the instruction stores
// nothing. Otherwise this and arch_fnstcw return the words FNINIT leaves.
u16 arch_fnstsw(u16 scratch) { return fake::x87_usable() ? 0 : scratch; }
u16 arch_fnstcw(u16 scratch) { return fake::x87_usable() ? 0x037F : scratch; }

u64 arch_rdmsr(u32 msr) {
  auto& m = fake::cpu().msrs;
  auto it = m.find(msr);
  return it == m.end() ? 0 : it->second;
}
void arch_wrmsr(u32 msr, u64 value) {
  fake::cpu().msrs[msr] = value;
  fake::cpu().msr_writes.push_back({msr, value});
}

u8 arch_inb(u16 port) { return u8(fake::port_read(port, 1)); }
u16 arch_inw(u16 port) { return u16(fake::port_read(port, 2)); }
u32 arch_inl(u16 port) { return fake::port_read(port, 4); }
void arch_outb(u8 value, u16 port) { fake::port_write(port, 1, value); }
void arch_outw(u16 value, u16 port) { fake::port_write(port, 2, value); }
void arch_outl(u32 value, u16 port) { fake::port_write(port, 4, value); }

// The whole range must lie in one region. Subtracting len from the region size avoids overflow in
// phys + len: in a 0x1000-byte region, offset 0xFF0 with length 0x20 fails because 0xFF0 exceeds
// 0xFE0.
u8* arch_phys_ptr(u64 phys, usize len) {
  auto& p = fake::physmem();
  if (p.passthrough) return reinterpret_cast<u8*>(phys);
  for (auto& r : p.regions)
    if (phys >= r.base && len <= r.bytes.size() && phys - r.base <= r.bytes.size() - len)
      return r.bytes.data() + (phys - r.base);
  fake::die("access outside fake physical memory", phys, len);
}

}  // extern "C"
