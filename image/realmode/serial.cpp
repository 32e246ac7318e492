// The setup's early serial console, configured from "earlyprintk" or "console".
#include "image/realmode/block.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"
#include "image/realmode/rmstring.h"

namespace {

constexpr u32 realmode_uart_ports[2] = {0x3F8, 0x2F8};
constexpr int default_rate = 9600;

// The UART's eight registers must all be real 16-bit ports; a wider value would be cut
// and land on some other device.
bool uart_port_usable(u64 port) { return port && port <= 0xFFFF - 7; }

// The port number at s as the lenient parse reads it, but one too long for 64 bits counts
// as unusable rather than wrapping onto a small port.
u64 parse_port(const char* s, const char** end, unsigned base) {
  bool overflow;
  u64 port = realmode_strtoull_checked(s, end, base, &overflow);
  return overflow ? ~0ull : port;
}

void from_earlyprintk(const char* arg) {
  u64 port = 0;
  int p = 0;
  if (!realmode_strncmp(arg, "serial", 6)) {
    port = 0x3F8;
    p = 6;
  }
  bool port_given = false;
  if (arg[p] == ',') {
    if (p == 6 && arg[7] == '0' && arg[8] == 'x') {
      const char* end;
      port = parse_port(arg + 7, &end, 16);
      p = int(end - arg);
      if (!port || end == arg + 9) {
        port = 0x3F8;
        p = 7;
      }
      port_given = true;
    } else {
      p++;
    }
  }
  if (!port_given && !realmode_strncmp(arg + p, "ttyS", 4)) {
    port = realmode_uart_ports[arg[p + 4] == '1' ? 1 : 0];
    p += 4;
    if (arg[p]) p++;  // the unit character, but never the terminator
  }
  if (arg[p] == ',') p++;
  const char* end;
  int rate = int(u32(realmode_strtoull(arg + p, &end, 0)));
  if (end == arg + p || !rate) rate = default_rate;
  if (uart_port_usable(port)) realmode_uart_setup(u32(port), rate);
}

void from_console(const char* arg) {
  const char* s;
  if (!realmode_strncmp(arg, "uart8250,io,", 12)) s = arg + 12;
  else if (!realmode_strncmp(arg, "uart,io,", 8)) s = arg + 8;
  else return;
  const char* end;
  u64 port = parse_port(s, &end, 0);
  if (!u32(port) || !uart_port_usable(port)) return;
  int rate;
  if (*end == ',') {
    rate = int(u32(realmode_strtoull(end + 1, nullptr, 0)));
    if (!rate) rate = default_rate;
  } else {
    u16 base = u16(port);
    u8 lcr = realmode_port_hooks.read_byte(u16(base + 3));
    realmode_port_hooks.write_byte(u8(lcr | 0x80), u16(base + 3));
    u8 low = realmode_port_hooks.read_byte(base);
    u8 high = realmode_port_hooks.read_byte(u16(base + 1));
    realmode_port_hooks.write_byte(lcr, u16(base + 3));
    u32 divisor = u32(high) * 256 + low;
    rate = divisor ? int(115200u / divisor) : default_rate;
  }
  realmode_uart_setup(u32(port), rate);
}

}  // namespace

void realmode_uart_setup(u32 port, int rate) {
  u16 base = u16(port);
  auto& io = realmode_port_hooks;
  io.write_byte(0x03, u16(base + 3));
  io.write_byte(0x00, u16(base + 1));
  io.write_byte(0x00, u16(base + 2));
  io.write_byte(0x03, u16(base + 4));
  if (!rate) rate = default_rate;
  int divisor = 115200 / rate;
  u8 lcr = io.read_byte(u16(base + 3));
  io.write_byte(u8(lcr | 0x80), u16(base + 3));
  io.write_byte(u8(divisor & 0xFF), base);
  io.write_byte(u8((divisor >> 8) & 0xFF), u16(base + 1));
  io.write_byte(u8(lcr & 0x7F), u16(base + 3));
  realmode_serial_port = port;
}

void realmode_serial_console_from_cmdline() {
  u32 line = blk::cmdline();
  if (line <= 0xFFFFF) {
    char arg[32];
    if (realmode_cmdline_get_value_at(line, "earlyprintk", arg, sizeof arg) > 0)
      from_earlyprintk(arg);
  }
  if (!realmode_serial_port && line <= 0xFFFFF) {
    char arg[64];
    if (realmode_cmdline_get_value_at(line, "console", arg, sizeof arg) > 0) from_console(arg);
  }
}
