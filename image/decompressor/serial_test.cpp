/*
 * Runs the serial console's option parsing and UART setup against fake port I/O and checks the
 * port writes that result. A typical test places a command line in fake physical memory, calls
 * serial_console_from_cmdline, then rebuilds the base and divisor from the logged accesses. The
 * code under test works through globals (param_block_ptr, port_hook_table, early_serial_port), so
 * the fixture sets them before each test. The parameterized cases cover the option forms, and the
 * single tests cover write order, rates read back from the divisor latch, and console output.
 */
#include "image/decompressor/serial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "testing/fakes/fake_hw.h"

namespace {

constexpr u64 cmdline_phys = 0x20000;

struct programmed {
  u16 port;
  u32 divisor;
  bool operator==(const programmed&) const = default;
};

// Shows the port in hex and the divisor in decimal when a comparison fails. The switch back to
// std::dec is needed because std::hex stays in effect on the stream.
std::ostream& operator<<(std::ostream& os, const programmed& p) {
  return os << "port " << std::hex << p.port << " divisor " << std::dec << p.divisor;
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    block = {};
    param_block_ptr = &block;
    port_hook_table = {cpu_port_read_byte, cpu_port_write_byte, cpu_port_write_word};
    // A port left over from an earlier test would make serial_console_from_cmdline skip the
    // "console" option and last_programmed report a UART that was not set up.
    early_serial_port = 0;
  }
  // The pointer refers to a member of this fixture, which is destroyed after the test.
  void TearDown() override { param_block_ptr = nullptr; }

  // The text with its terminating zero must fit in the 4096 bytes mapped here.
  void set_cmdline(const char* text) {
    u8* mem = fake::phys_add(cmdline_phys, 4096);
    std::memcpy(mem, text, std::strlen(text) + 1);
    block.header.cmdline_addr_lo = u32(cmdline_phys);
  }

  // The UART programmed last: its base and the divisor written while the latch was open.
  std::optional<programmed> last_programmed() {
    // uart_setup stores the port as its last step, so zero means that no UART was programmed.
    if (!early_serial_port) return std::nullopt;
    u16 base = u16(early_serial_port);
    bool latch = false;
    u32 low = 0, high = 0;
    for (const auto& a : fake::io().log) {
      if (!a.write) continue;
      // Base + 3 is line control, whose bit 0x80 switches base and base + 1 to the divisor bytes.
      // Without tracking it, the interrupt-enable write to base + 1 would pass for a divisor byte.
      if (a.port == base + 3) latch = a.value & 0x80;
      if (latch && a.port == base) low = a.value;
      if (latch && a.port == base + 1) high = a.value;
    }
    return programmed{base, high << 8 | low};
  }

  boot_param_block block;
};

struct cmdline_case {
  const char* cmdline;
  std::optional<programmed> expected;
};

class SerialCmdline : public SerialTest, public ::testing::WithParamInterface<cmdline_case> {};

TEST_P(SerialCmdline, ProgramsTheNamedUart) {
  set_cmdline(GetParam().cmdline);
  serial_console_from_cmdline();
  EXPECT_EQ(last_programmed(), GetParam().expected) << GetParam().cmdline;
}

// The divisor is 115200 / rate, so 12 stands for the default 9600, and 230400 truncates to 0. With
// "0x0,57600" the refused port's text stays in place and is parsed as the rate: it gives 0, hence
// 12, and 57600 is never reached.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialCmdline,
    ::testing::Values(
        cmdline_case{"earlyprintk=serial", programmed{0x3F8, 12}},
        cmdline_case{"earlyprintk=serial,ttyS1,115200", programmed{0x2F8, 1}},
        cmdline_case{"earlyprintk=serial,ttyS0", programmed{0x3F8, 12}},
        cmdline_case{"earlyprintk=ttyS0", programmed{0x3F8, 12}},
        cmdline_case{"earlyprintk=ttyS3", programmed{0x3F8, 12}},
        cmdline_case{"earlyprintk=ttyS1,19200", programmed{0x2F8, 6}},
        cmdline_case{"earlyprintk=serial,0x2e8,57600", programmed{0x2E8, 2}},
        cmdline_case{"earlyprintk=serial,0x0,57600", programmed{0x3F8, 12}},
        // A refused port falls back to ttyS0; its digits are not taken as the rate.
        cmdline_case{"earlyprintk=serial,0x10000,9600", programmed{0x3F8, 12}},
        cmdline_case{"earlyprintk=serial,0x10000,57600", programmed{0x3F8, 2}},
        cmdline_case{"earlyprintk=serial,9600", programmed{0x3F8, 12}},
        cmdline_case{"quiet earlyprintk=serial,ttyS1,38400 debug", programmed{0x2F8, 3}},
        cmdline_case{"earlyprintk=serial,230400", programmed{0x3F8, 0}},
        // A value naming the unit after "ttyS" only at its very end is read no further.
        cmdline_case{"earlyprintk=serial,ttyS", programmed{0x3F8, 12}},
        // Rates whose low 32 bits are zero would divide by zero: the default rate is used.
        cmdline_case{"earlyprintk=serial,4294967296", programmed{0x3F8, 12}},
        cmdline_case{"console=uart8250,io,0x3f8,4294967296", programmed{0x3F8, 12}},
        cmdline_case{"earlyprintk=vga", std::nullopt},
        cmdline_case{"earlyprintk=,115200", std::nullopt},
        cmdline_case{"earlyprintk=vga console=uart8250,io,0x3f8,38400", programmed{0x3F8, 3}},
        cmdline_case{"console=uart8250,io,0x3f8,38400", programmed{0x3F8, 3}},
        cmdline_case{"console=uart,io,0x2e8,0", programmed{0x2E8, 12}},
        cmdline_case{"console=uart,io,1016,9600", programmed{0x3F8, 12}},
        cmdline_case{"earlyprintk=serial,ttyS1 console=uart8250,io,0x3f8,38400", programmed{0x2F8, 12}},
        cmdline_case{"console=ttyS0,115200", std::nullopt},
        cmdline_case{"console=uart8250,mmio,0xfe000000", std::nullopt},
        cmdline_case{"console=uart,io,0x123456,9600", std::nullopt},
        cmdline_case{"earlyprintk serial", std::nullopt}));

// Compares the whole write sequence, because the same two ports take different registers depending
// on the latch bit. For 57600 the divisor is 2, sent as 0x02 and then 0x00.
TEST_F(SerialTest, UartSetupProgramsLineModemAndDivisor) {
  uart_setup(0x2F8, 57600);
  std::vector<fake::port_access> writes;
  for (const auto& a : fake::io().log)
    if (a.write) writes.push_back(a);
  // Line control 8N1, interrupts off, FIFO off, DTR and RTS; then the divisor through the
  // latch opened on the value read back (the fake's floating 0xFF).
  std::vector<fake::port_access> expected = {
      {true, 1, 0x2FB, 0x03}, {true, 1, 0x2F9, 0x00}, {true, 1, 0x2FA, 0x00},
      {true, 1, 0x2FC, 0x03}, {true, 1, 0x2FB, 0xFF}, {true, 1, 0x2F8, 0x02},
      {true, 1, 0x2F9, 0x00}, {true, 1, 0x2FB, 0x7F}};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(early_serial_port, 0x2F8u);
}

// A latch of 3 is read as 115200 / 3 = 38400, and programming that rate yields 3 again.
TEST_F(SerialTest, ConsoleWithoutRateKeepsTheRateTheUartRuns) {
  set_cmdline("console=uart,io,0x2f8");
  fake::io().read_handler = [](u16 port, int) -> u32 {
    if (port == 0x2F8) return 3;  // divisor latch low: 38400
    if (port == 0x2F9) return 0;
    return 0x03;
  };
  serial_console_from_cmdline();
  EXPECT_EQ(last_programmed(), (programmed{0x2F8, 3}));
}

TEST_F(SerialTest, ConsoleWithoutRateAndAnEmptyDivisorLatchUsesTheDefaultRate) {
  set_cmdline("console=uart,io,0x2f8");
  fake::io().read_handler = [](u16 port, int) -> u32 { return port == 0x2FB ? 0x03 : 0; };
  serial_console_from_cmdline();
  EXPECT_EQ(last_programmed(), (programmed{0x2F8, 12}));
}

// The empty log shows that port 0 is refused before the current rate is read, not merely before
// setup.
TEST_F(SerialTest, ConsoleNamingPortZeroTouchesNoPort) {
  set_cmdline("console=uart8250,io,0");
  serial_console_from_cmdline();
  EXPECT_EQ(early_serial_port, 0u);
  EXPECT_TRUE(fake::io().log.empty());
}

TEST_F(SerialTest, NoCommandLineLeavesTheSerialConsoleOff) {
  block.header.cmdline_addr_lo = 0;
  serial_console_from_cmdline();
  EXPECT_EQ(early_serial_port, 0u);
  EXPECT_TRUE(fake::io().log.empty());
}

TEST_F(SerialTest, ConfiguredConsoleCarriesOutput) {
  set_cmdline("earlyprintk=ttyS1");
  serial_console_from_cmdline();
  // Setup wrote the divisor's low byte to 0x2F8 too, which would otherwise show up in the
  // collected text.
  fake::io().log.clear();
  console_write("ok\n");
  std::string sent;
  for (const auto& a : fake::io().writes_to(0x2F8)) sent += char(a.value);
  EXPECT_EQ(sent, "ok\r\n");
}

}  // namespace
