#include "image/decompressor/serial.h"

#include "image/decompressor/console.h"
#include "image/runtime/cmdline.h"
#include "image/runtime/string.h"

extern "C" const u32 uart_ports[2] = {0x3F8, 0x2F8};

namespace {

enum uart_reg : u16 { reg_data = 0, reg_ier = 1, reg_fcr = 2, reg_lcr = 3, reg_mcr = 4 };
constexpr u8 lcr_dlab = 0x80;
constexpr u8 lcr_8n1 = 0x03;
constexpr u8 mcr_dtr_rts = 0x03;
constexpr int uart_clock = 115200;
constexpr int default_rate = 9600;

void out(u16 base, uart_reg reg, u8 value) { port_hook_table.write_byte(value, u16(base + reg)); }
u8 in(u16 base, uart_reg reg) { return port_hook_table.read_byte(u16(base + reg)); }

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A rate is used as a 32-bit divisor operand: a value whose low 32 bits are zero would divide
// by zero, so it counts as no rate at all.
int rate_or_default(u64 value) {
  int rate = int(u32(value));
  return rate ? rate : default_rate;
}

// The rate the UART already runs at, or 0 when its divisor latch reads 0.
int current_rate(u16 base) {
  u8 lcr = in(base, reg_lcr);
  out(base, reg_lcr, u8(lcr | lcr_dlab));
  u32 divisor = in(base, reg_data) | u32(in(base, reg_ier)) << 8;
  out(base, reg_lcr, u8(lcr & ~lcr_dlab));
  return divisor ? uart_clock / int(divisor) : 0;
}

// The "earlyprintk" forms: serial[,0xPORT|,ttySn][,rate], ttySn[,rate], [,]rate.
void from_earlyprintk() {
  char value[32] = {};
  if (cmdline_get_value("earlyprintk", value, sizeof value) <= 0 || !value[0]) return;

  int port = 0;
  const char* pos = value;
  bool tty_test = true;
  if (starts_with(value, "serial")) {
    port = int(uart_ports[0]);
    pos = value + 6;
    if (*pos == ',') {
      ++pos;
      if (starts_with(pos, "0x")) {
        char* end = nullptr;
        u64 parsed = strtoull(pos, &end, 16);
        if (parsed == 0 || parsed > 0xFFFF || end == pos) {
          port = int(uart_ports[0]);
          // A refused port's digits are no rate.
          if (parsed > 0xFFFF) pos = end;
        } else {
          port = int(parsed);
          pos = end;
        }
        tty_test = false;
      }
    }
  } else if (*pos == ',') {
    ++pos;
  }

  if (tty_test && starts_with(pos, "ttyS")) {
    port = int(pos[4] == '1' ? uart_ports[1] : uart_ports[0]);
    // Step past the unit digit, but never past the end of the value.
    pos += pos[4] ? 5 : 4;
  }
  if (*pos == ',') ++pos;

  char* end = nullptr;
  u64 rate = strtoull(pos, &end, 0);
  if (end == pos) rate = 0;
  if (port) uart_setup(port, rate_or_default(rate));
}

// The "console" forms: uart8250,io,PORT[,rate] and uart,io,PORT[,rate].
void from_console() {
  char value[64] = {};
  if (cmdline_get_value("console", value, sizeof value) <= 0 || !value[0]) return;

  const char* pos;
  if (starts_with(value, "uart8250,io,"))
    pos = value + 12;
  else if (starts_with(value, "uart,io,"))
    pos = value + 8;
  else
    return;

  char* end = nullptr;
  u64 port = strtoull(pos, &end, 0);
  if (port == 0 || port > 0xFFFF) return;

  int rate;
  if (*end == ',') {
    rate = rate_or_default(strtoull(end + 1, nullptr, 0));
  } else {
    // Keep the rate the firmware set; a divisor latch reading 0 names none, so the
    // default rate is programmed instead of dividing by zero.
    rate = current_rate(u16(port));
    if (!rate) rate = default_rate;
  }
  uart_setup(int(port), rate);
}

}  // namespace

extern "C" {

void uart_setup(int port, int rate) {
  u16 base = u16(port);
  if (rate == 0) rate = default_rate;
  out(base, reg_lcr, lcr_8n1);
  out(base, reg_ier, 0);
  out(base, reg_fcr, 0);
  out(base, reg_mcr, mcr_dtr_rts);
  int divisor = uart_clock / rate;
  u8 lcr = in(base, reg_lcr);
  out(base, reg_lcr, u8(lcr | lcr_dlab));
  out(base, reg_data, u8(divisor));
  out(base, reg_ier, u8(divisor >> 8));
  out(base, reg_lcr, u8(lcr & ~lcr_dlab));
  early_serial_port = u32(port);
}

void serial_console_from_cmdline() {
  from_earlyprintk();
  if (early_serial_port) return;
  from_console();
}

}  // extern "C"
