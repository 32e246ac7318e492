// COM1, polled: no interrupts exist in the probe.
#include "testing/probe-kernel/serial.h"

#include "testing/probe-kernel/machine.h"

namespace probe {
namespace {

constexpr u16 com1 = 0x3F8;
constexpr u16 reg_data = 0, reg_ier = 1, reg_fcr = 2, reg_lcr = 3, reg_mcr = 4, reg_lsr = 5;
constexpr u8 lsr_thr_empty = 0x20;

void put(char c) {
  // Bounded, so a machine without a UART still reaches its exit.
  for (int spin = 0; spin < 100000 && !(inb(com1 + reg_lsr) & lsr_thr_empty); ++spin) {
  }
  outb(com1 + reg_data, static_cast<u8>(c));
}

}  // namespace

void serial_init() {
  outb(com1 + reg_ier, 0);
  outb(com1 + reg_lcr, 0x80);  // divisor latch: 115200 baud
  outb(com1 + reg_data, 1);
  outb(com1 + reg_ier, 0);
  outb(com1 + reg_lcr, 0x03);  // 8N1
  outb(com1 + reg_fcr, 0x07);
  outb(com1 + reg_mcr, 0x03);
}

void serial_write(const char* s, usize n) {
  for (usize i = 0; i < n; ++i) put(s[i]);
}

}  // namespace probe
