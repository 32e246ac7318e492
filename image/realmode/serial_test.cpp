/*
 * Drives the choice of early serial console on the fake machine. Each command-line test stores a
 * line, runs realmode_serial_console_from_cmdline, then checks realmode_serial_port and the
 * divisor left in the fake UART; port 0 means that no console was chosen. The last tests call
 * realmode_uart_setup directly. Tables call SetUp again for each row, because a port left over
 * from one row would keep the next row's "console" value from being read.
 */
#include "image/realmode/test_support.h"

namespace {

class serial_test : public realmode_test {
 protected:
  // Joins the two latch bytes. The rate is 115200 / divisor, so 12 stands for the default 9600.
  static u32 divisor(u16 base) {
    auto& u = rm_machine().uarts[base];
    return u32(u.dlm) * 256 + u.dll;
  }
};

TEST_F(serial_test, earlyprintk_values) {
  // Any unit character but '1' selects the first port, hence "ttyS2" gives 0x3F8. For "serial,0x0"
  // the port falls back to 0x3F8 and the rate is read from the same "0x0"; that is zero, so it
  // becomes 9600.
  struct early_case {
    const char* value;
    u32 port;
    u32 divisor;
  } cases[] = {
      {"serial", 0x3F8, 12},
      {"serial,ttyS1", 0x2F8, 12},
      {"serial,0x2f8,115200", 0x2F8, 1},
      {"ttyS0,38400", 0x3F8, 3},
      {"ttyS2", 0x3F8, 12},
      {"vga", 0, 0},
      {"serial,0x,57600", 0x3F8, 12},  // no digits: default port, rate read at the "0x"
      {"serial,0x0", 0x3F8, 12},
      {"serial,ttyS1,19200", 0x2F8, 6},
      {"ttyS1,0", 0x2F8, 12},           // a zero rate is the default
      {"ttyS", 0x3F8, 12},              // stops at the end of the value
      {"serial,0x103f8", 0, 0},         // wider than a port: no console
      {"serial,0xfffc", 0, 0},          // registers past the last port
      {"serial,0x100000000000003f8", 0, 0},  // wraps to 0x3f8 in 64 bits
  };
  for (auto& c : cases) {
    SetUp();
    set_cmdline(std::string("earlyprintk=") + c.value);
    rm_machine().uarts[0xFFFC];
    realmode_serial_console_from_cmdline();
    EXPECT_EQ(realmode_serial_port, c.port) << c.value;
    if (c.port) {
      EXPECT_EQ(divisor(u16(c.port)), c.divisor) << c.value;
    } else {
      // A refused value must not touch even the line control register of the usual port.
      EXPECT_TRUE(rm_machine().writes_to(0x3F8 + 3).empty()) << c.value;
    }
  }
}

// Leaves digits on the stack where the lookup's value buffer will lie.
[[gnu::noinline]] void stale_digits_on_stack() {
  // volatile keeps these stores, which nothing reads back, from being optimised away.
  volatile char area[512];
  for (auto& c : area) c = '1';
}

// "ttyS" at the very end used to step over the terminator into stale buffer bytes.
TEST_F(serial_test, ttys_at_end_does_not_read_past_value) {
  set_cmdline("earlyprintk=ttyS");
  // Runs directly before the lookup, since a call in between could overwrite the digits. If they
  // were read as a rate, the divisor would not be 12.
  stale_digits_on_stack();
  realmode_serial_console_from_cmdline();
  EXPECT_EQ(realmode_serial_port, 0x3F8u);
  EXPECT_EQ(divisor(0x3F8), 12u);
}

TEST_F(serial_test, console_values) {
  // Only the two "io" forms are accepted. Without a rate the divisor is read back from the UART:
  // 12 gives 9600, which is programmed again as 12.
  struct console_case {
    const char* value;
    u32 port;
    u32 divisor;
  } cases[] = {
      {"uart,io,0x3f8,57600", 0x3F8, 2},
      {"uart8250,io,0x2f8", 0x2F8, 12},  // keeps the programmed divisor 12 = 9600
      {"uart8250,mmio,0x3f8", 0, 0},
      {"uart,io,0", 0, 0},
      {"uart,io,0x2f8,0", 0x2F8, 12},
      {"uart,io,0x102f8,9600", 0, 0},    // wider than a port
      {"uart,io,18446744073709552376", 0, 0},  // 2^64 + 0x2f8
      {"ttyS0", 0, 0},
  };
  for (auto& c : cases) {
    SetUp();
    set_cmdline(std::string("console=") + c.value);
    realmode_serial_console_from_cmdline();
    EXPECT_EQ(realmode_serial_port, c.port) << c.value;
    if (c.port) {
      EXPECT_EQ(divisor(u16(c.port)), c.divisor) << c.value;
    }
  }
}

TEST_F(serial_test, console_with_unprogrammed_divisor_does_not_divide_by_zero) {
  // With the latch reading 0, the rate falls back to 9600 and the divisor becomes 12.
  rm_machine().uarts[0x2F8].dll = 0;
  set_cmdline("console=uart8250,io,0x2f8");
  realmode_serial_console_from_cmdline();
  EXPECT_EQ(realmode_serial_port, 0x2F8u);
  EXPECT_EQ(divisor(0x2F8), 12u);
}

TEST_F(serial_test, working_earlyprintk_wins_over_console) {
  // "console" stands first in the line, but it is looked at only when "earlyprintk" has set no
  // port.
  set_cmdline("console=uart,io,0x2f8,115200 earlyprintk=serial");
  realmode_serial_console_from_cmdline();
  EXPECT_EQ(realmode_serial_port, 0x3F8u);
  EXPECT_TRUE(rm_machine().writes_to(0x2F8 + 3).empty());
}

TEST_F(serial_test, last_earlyprintk_counts) {
  set_cmdline("earlyprintk=ttyS0 earlyprintk=ttyS1,115200");
  realmode_serial_console_from_cmdline();
  EXPECT_EQ(realmode_serial_port, 0x2F8u);
  EXPECT_EQ(divisor(0x2F8), 1u);
}

TEST_F(serial_test, no_console_without_reachable_line) {
  realmode_serial_console_from_cmdline();  // no line at all
  EXPECT_EQ(realmode_serial_port, 0u);
  rm_machine().put_phys_text(0x20000, "earlyprintk=serial");
  // A good value lies at 0x20000, but the block points to 0x100000, one past the highest address
  // accepted. The empty port log shows that no UART was touched.
  blk::put32(blk::cmdline_addr_lo, 0x100000);
  realmode_serial_console_from_cmdline();
  EXPECT_EQ(realmode_serial_port, 0u);
  EXPECT_TRUE(rm_machine().port_log.empty());
}

TEST_F(serial_test, uart_setup_programs_line_and_divisor_in_order) {
  rm_machine().uarts[0x3F8].lcr = 0;
  realmode_uart_setup(0x3F8, 38400);
  std::vector<realmode_port_access> writes;
  for (auto& a : rm_machine().port_log)
    if (a.width) writes.push_back(a);
  // The order matters: 0x83 sets bit 7 of line control, which turns the first two registers into
  // the divisor latch. Then 115200 / 38400 = 3 is written low byte first, and 0x03 switches back
  // to the normal registers.
  std::vector<realmode_port_access> expected = {
      {0x3FB, 0x03, 1}, {0x3F9, 0x00, 1}, {0x3FA, 0x00, 1}, {0x3FC, 0x03, 1},
      {0x3FB, 0x83, 1}, {0x3F8, 3, 1},    {0x3F9, 0, 1},    {0x3FB, 0x03, 1},
  };
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(realmode_serial_port, 0x3F8u);
}

TEST_F(serial_test, rate_above_maximum_writes_divisor_zero) {
  // The integer division 115200 / 230400 gives 0, which is written unchanged.
  realmode_uart_setup(0x3F8, 230400);
  EXPECT_EQ(divisor(0x3F8), 0u);
}

}  // namespace
