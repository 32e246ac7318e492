/*
 * Simulates the real-mode machine behind the setup code's hardware calls. All of them work on one
 * heap-allocated machine: port accesses are logged and passed to small UART, keyboard-controller
 * and fast-gate models, the latter two can open A20, and A20 in turn decides how far memory
 * accesses resolve. Near pointers are translated both ways between host memory and 16-bit offsets.
 * Halting and entering protected mode end the run by throwing, so a test must catch those.
 */
#include "testing/fakes/realmode_machine_fake.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "image/realmode/block.h"
#include "image/realmode/cpu.h"
#include "image/realmode/realmode.h"
#include "image/realmode/video.h"

namespace {
realmode_fake_machine* machine = new realmode_fake_machine;
constexpr u16 window_base = 0xF000;
}  // namespace

realmode_fake_machine& rm_machine() { return *machine; }

// Replaces the machine object, so references taken from rm_machine() earlier are dead afterwards.
// Hooks and programmed values go with it and must be set again.
void rm_machine_reset() {
  delete machine;
  machine = new realmode_fake_machine;
  // Indexing the map is enough to create a UART with default registers.
  machine->uarts[0x3F8];
  machine->uarts[0x2F8];
  std::memset(realmode_param_block, 0, sizeof realmode_param_block);
  realmode_port_hooks = {realmode_port_read_byte, realmode_port_write_byte,
                         realmode_port_write_word};
  realmode_serial_port = 0;
  // The heap starts out empty, right at the end of the image.
  realmode_heap_end = realmode_heap_next = machine->image_end;
  realmode_cpu_probed = 0;
  realmode_cpu_level = realmode_cpu_model = 0;
  std::memset(realmode_cpu_vendor, 0, sizeof realmode_cpu_vendor);
  // The video code's zero-initialised state, and its adapter table as the image starts it.
  static const auto pristine_adapters = [] {
    // Copied once, on the first reset, so that reset must come before any code changes the table;
    // later resets restore this copy.
    std::vector<video_adapter_entry> t(video_adapter_table, video_adapter_table + video_adapter_count);
    return t;
  }();
  std::copy(pristine_adapters.begin(), pristine_adapters.end(), video_adapter_table);
  video = {};
  std::memset(vbe_info_block, 0, sizeof vbe_info_block);
  std::memset(vbe_mode_info_block, 0, sizeof vbe_mode_info_block);
}

// With A20 closed, bit 20 is dropped and addresses wrap to low memory: FFFF:0010 gives 0x100000,
// which becomes 0. With it open, the highest address is FFFF:FFFF = 0x10FFEF, still inside phys.
u32 realmode_fake_machine::linear(u16 seg, u16 off) const {
  u32 l = u32(seg) * 16 + off;
  return a20 ? l : l & ~0x100000u;
}

u8& realmode_fake_machine::phys_byte(u32 l) { return phys.at(l); }

void realmode_fake_machine::put_phys(u32 l, const void* data, size_t n) {
  // The whole range l to l + n must lie inside phys; at() checks the first byte.
  std::memcpy(&phys.at(l), data, n);
}

void realmode_fake_machine::put_phys_text(u32 l, const std::string& text) {
  put_phys(l, text.c_str(), text.size() + 1);
}

void realmode_fake_machine::put_setup(u16 off, const void* data, size_t n) {
  std::memcpy(&setup_segment.at(off), data, n);
}

std::vector<realmode_port_access> realmode_fake_machine::writes_to(u16 port) const {
  std::vector<realmode_port_access> out;
  for (auto& a : port_log)
    if (a.port == port && a.width) out.push_back(a);
  return out;
}

namespace {

// Finds the UART whose eight ports include this one. *reg is set on a match and otherwise left
// alone, so callers must test the result first.
realmode_fake_uart* uart_at(u16 port, u16* reg) {
  for (auto& [base, uart] : machine->uarts)
    if (port >= base && port < base + 8) {
      *reg = u16(port - base);
      return &uart;
    }
  return nullptr;
}

u8 port_in(u16 port) {
  u8 v;
  // The override comes first and can replace the answer of any port; returning false falls through
  // to the models.
  if (machine->port_in_override && machine->port_in_override(port, &v)) return v;
  u16 reg;
  if (auto* u = uart_at(port, &reg)) {
    // While LCR bit 7 is set, registers 0 and 1 are the baud divisor instead of data and interrupt
    // enable.
    bool dlab = u->lcr & 0x80;
    switch (reg) {
      case 0: return dlab ? u->dll : 0;
      case 1: return dlab ? u->dlm : u->ier;
      case 3: return u->lcr;
      case 4: return u->mcr;
      // Reporting the transmitter as empty at all times lets polling send loops finish at once.
      case 5: return 0x60;  // transmitter empty
      default: return 0;
    }
  }
  switch (port) {
    // 0x00 means the controller is ready for input; 0xFF is what an absent device reads as.
    case 0x64: return machine->kbc_present ? 0x00 : 0xFF;
    case 0x60: return 0;
    case 0x92: return machine->port92;
    default: return 0xFF;
  }
}

void port_out(u16 port, u8 v) {
  u16 reg;
  if (auto* u = uart_at(port, &reg)) {
    bool dlab = u->lcr & 0x80;
    switch (reg) {
      // With the divisor latch off, the byte counts as sent text and is added to out.
      case 0: dlab ? void(u->dll = v) : void(u->out.push_back(char(v))); break;
      case 1: (dlab ? u->dlm : u->ier) = v; break;
      case 2: u->fcr = v; break;
      case 3: u->lcr = v; break;
      case 4: u->mcr = v; break;
    }
    return;
  }
  switch (port) {
    case 0x64: machine->kbc_last_command = v; break;
    case 0x60:
      // A20 opens on command 0xD1 to port 0x64 followed by data with bit 1 set, such as 0xDF, to
      // port 0x60. The data byte uses up the command, so a second one needs a new command.
      // Clearing the bit does not close A20 again.
      if (machine->kbc_last_command == 0xD1 && (v & 2) && machine->kbc_opens_a20)
        machine->a20 = true;
      machine->kbc_last_command = 0;
      break;
    case 0x92:
      machine->port92 = v;
      if ((v & 2) && machine->fast_gate_opens_a20) machine->a20 = true;
      break;
  }
}

}  // namespace

extern "C" {

u8 realmode_port_read_byte(u16 port) {
  u8 v = port_in(port);
  machine->port_log.push_back({port, v, 0});
  return v;
}

void realmode_port_write_byte(u8 value, u16 port) {
  // Logged before the write takes effect, as one entry even for a word, which then reaches the
  // models as two byte writes, low byte first.
  machine->port_log.push_back({port, value, 1});
  port_out(port, value);
}

void realmode_port_write_word(u16 value, u16 port) {
  machine->port_log.push_back({port, value, 2});
  port_out(port, u8(value));
  port_out(u16(port + 1), u8(value >> 8));
}

void realmode_halt_forever() { throw realmode_halted{}; }

void realmode_cpuid_query(u32 leaf, u32, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  machine->cpuid_leaves_read.push_back(leaf);
  realmode_fake_cpuid r;
  // A leaf the test did not program answers with zeros, and the subleaf is ignored.
  if (auto it = machine->cpuid.find(leaf); it != machine->cpuid.end()) r = it->second;
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

int realmode_eflags_can_toggle(u32 mask) { return (machine->eflags_toggle_mask & mask) ? 1 : 0; }
u32 rm_read_cr0() { return machine->cr0; }
void rm_write_cr0(u32 value) { machine->cr0 = value; }

void rm_x87_init_and_store(u16* status, u16* control) {
  machine->cr0_at_fninit = machine->cr0;
  // The store happens only with CR0.EM and CR0.TS (mask 0xC) both clear. Otherwise the caller's
  // values stay as they were, which is how it can tell that no FPU answered.
  if (machine->fpu_present && !(machine->cr0 & 0xC)) {
    *status = 0;
    *control = 0x037F;
  }
}

u64 rm_read_msr(u32 index) { return machine->msr[index]; }
void rm_write_msr(u32 index, u64 value) {
  machine->msr[index] = value;
  // The new value is already stored when the hook runs, so the hook can overwrite it.
  if (machine->on_msr_write) machine->on_msr_write(index, value);
}

void rm_pause() { machine->pauses++; }
void rm_irq_disable() { machine->irq_disabled = true; }
u16 rm_data_segment() { return machine->ds; }
u16 rm_fs_segment() { return machine->fs; }
u16 rm_gs_segment() { return machine->gs; }
u16 rm_stack_pointer() { return machine->sp; }
u16 rm_image_end() { return machine->image_end; }

// Reverses rm_near_offset. Offset 0xF123 selects window 1 and byte 0x23 in it. Offsets whose
// window is not handed out yet fall back to the setup segment, so windows in use hide the segment
// bytes beneath them.
void* rm_near(u16 offset) {
  if (offset >= window_base) {
    size_t i = (offset - window_base) / 0x100;
    if (i < machine->windows.size())
      return const_cast<u8*>(static_cast<const u8*>(machine->windows[i])) + (offset & 0xFF);
  }
  return &machine->setup_segment[offset];
}

u16 rm_near_offset(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  const u8* seg = machine->setup_segment.data();
  if (b >= seg && b < seg + 0x10000) return u16(b - seg);
  // The same pointer gets its old window back; a different pointer into the same object gets a new
  // one.
  for (size_t i = 0; i < machine->windows.size(); i++)
    if (machine->windows[i] == p) return u16(window_base + i * 0x100);
  // Sixteen windows of 0x100 bytes fill 0xF000 to 0xFFFF; a seventeenth would wrap to offset 0.
  if (machine->windows.size() >= 16) throw std::runtime_error("too many near windows");
  machine->windows.push_back(p);
  return u16(window_base + (machine->windows.size() - 1) * 0x100);
}

u8 rm_far_read8(u16 seg, u16 off) { return machine->phys_byte(machine->linear(seg, off)); }

u32 rm_far_read32(u16 seg, u16 off) {
  u32 v = 0;
  // The u16 cast wraps the offset inside the segment: a read at 0xFFFE takes bytes 0xFFFE, 0xFFFF,
  // 0 and 1.
  for (int i = 0; i < 4; i++)
    v |= u32(machine->phys_byte(machine->linear(seg, u16(off + i)))) << (8 * i);
  return v;
}

void rm_far_write32(u16 seg, u16 off, u32 value) {
  for (int i = 0; i < 4; i++)
    machine->phys_byte(machine->linear(seg, u16(off + i))) = u8(value >> (8 * i));
}

void read_fs_segment_bytes(void* dst, u16 seg, u16 src_off, u32 count) {
  for (u32 i = 0; i < count; i++)
    static_cast<u8*>(dst)[i] = machine->phys_byte(machine->linear(seg, u16(src_off + i)));
}

void write_fs_segment_bytes(u16 seg, u16 dst_off, const void* src, u32 count) {
  for (u32 i = 0; i < count; i++)
    machine->phys_byte(machine->linear(seg, u16(dst_off + i))) = static_cast<const u8*>(src)[i];
}

void rm_call_far_hook(u32 seg_off) { machine->far_hook_calls.push_back(seg_off); }
void rm_load_idt(const rm_table_register* idtr) { machine->idtr = *idtr; }
void rm_load_gdt(const rm_table_register* gdtr) { machine->gdtr = *gdtr; }

void pm_jump16(u32 block_linear, u32 entry) {
  machine->jump_block = block_linear;
  machine->jump_entry = entry;
  // The real jump does not return, so the target is recorded first and the throw unwinds to the
  // test.
  throw realmode_entered_pm{};
}

}  // extern "C"
