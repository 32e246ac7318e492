/*
 * Checks serial and screen output against fake ports and fake physical memory. The fixture starts
 * each test with both outputs off, and a test switches on what it needs by setting
 * early_serial_port or calling screen(). Results are read back from the port log, the cell buffer
 * and the cursor in the parameter block. The fake halt throws, because fatal_error would otherwise
 * loop forever and the test could not go on.
 */
#include "image/decompressor/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/format/param_block.h"
#include "testing/fakes/fake_hw.h"

namespace {

struct halted {};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::cpu().on_halt = [] { throw halted{}; };
    block = {};
    param_block_ptr = &block;
    port_hook_table = {cpu_port_read_byte, cpu_port_write_byte, cpu_port_write_word};
    early_serial_port = 0;
    screen_cols = screen_rows = 0;
    screen_memory = 0xB8000;
    screen_crtc_port = 0x3D4;
  }
  // The block is a member of the fixture, so the global pointer would dangle once the test object
  // is gone.
  void TearDown() override { param_block_ptr = nullptr; }

  // A text screen whose buffer is exactly cols x rows cells: any store past it fails the test.
  u8* screen(u32 cols, u32 rows, const std::vector<std::string>& lines = {}) {
    screen_cols = cols;
    screen_rows = rows;
    u8* mem = fake::phys_add(screen_memory, 2ull * cols * rows);
    // Each cell is a character byte followed by an attribute byte. Filling every attribute with
    // the same value lets a test detect a stray store even after a scroll has moved the lines.
    for (u32 i = 0; i < cols * rows; ++i) {
      mem[2 * i] = ' ';
      mem[2 * i + 1] = 0x1E;  // the attribute bytes, which console_write never changes
    }
    for (u32 y = 0; y < lines.size(); ++y)
      for (u32 x = 0; x < lines[y].size(); ++x) mem[2 * (y * cols + x)] = u8(lines[y][x]);
    return mem;
  }
  // Reads the characters back without their attributes. The dimensions come from the console's own
  // globals, so screen() has to run first.
  std::vector<std::string> screen_lines(const u8* mem) {
    std::vector<std::string> lines;
    for (u32 y = 0; y < screen_rows; ++y) {
      std::string line;
      for (u32 x = 0; x < screen_cols; ++x) line += char(mem[2 * (y * screen_cols + x)]);
      lines.push_back(line);
    }
    return lines;
  }
  // Picks out the writes to one port, so status reads and cursor updates in the same log do not
  // get in the way.
  std::string serial_bytes(u16 port = 0x3F8) {
    std::string out;
    for (const auto& a : fake::io().writes_to(port)) out += char(a.value);
    return out;
  }

  boot_param_block block;
};

TEST_F(ConsoleTest, SerialSendsCarriageReturnBeforeEveryLineFeed) {
  early_serial_port = 0x3F8;
  console_write("a\nb\n\n");
  EXPECT_EQ(serial_bytes(), "a\r\nb\r\n\r\n");
}

TEST_F(ConsoleTest, SerialByteIsSentEvenWhenTheTransmitterNeverEmpties) {
  early_serial_port = 0x2F8;
  int status_reads = 0;
  fake::io().read_handler = [&](u16 port, int) -> u32 {
    // The line status register is at base + 5, here 0x2F8 + 5 = 0x2FD. Counting only its reads
    // gives the number of polls before the console gives up and sends the byte anyway.
    if (port == 0x2FD) ++status_reads;
    return 0;  // transmit holding register never empty
  };
  uart_send_byte('x');
  EXPECT_EQ(status_reads, 0xFFFF);
  EXPECT_EQ(serial_bytes(0x2F8), "x");
}

TEST_F(ConsoleTest, SerialWaitsForTheTransmitterBeforeEachByte) {
  early_serial_port = 0x3F8;
  fake::io().script(0x3FD, {0x00, 0x00, 0x20});
  uart_send_byte('y');
  ASSERT_FALSE(fake::io().log.empty());
  // Three status reads, then the byte.
  std::vector<fake::port_access> expected = {{false, 1, 0x3FD, 0},
                                             {false, 1, 0x3FD, 0},
                                             {false, 1, 0x3FD, 0x20},
                                             {true, 1, 0x3F8, 'y'}};
  // Comparing the whole log also proves that polling stops at the first status with bit 0x20 set
  // and that nothing follows the data byte.
  EXPECT_EQ(fake::io().log, expected);
}

// One screen run: the cursor and lines before it, the text written, and the lines and cursor
// expected after it. Lines in `before` may be short or absent, as screen() leaves spaces there;
// lines in `after` must have the full width.
struct screen_case {
  const char* name;
  u32 cols, rows;
  u8 col, row;
  std::vector<std::string> before;
  const char* text;
  std::vector<std::string> after;
  u8 end_col, end_row;
};

class ScreenCases : public ConsoleTest, public ::testing::WithParamInterface<screen_case> {};

TEST_P(ScreenCases, WritesCellsMovesTheCursorAndScrolls) {
  const auto& c = GetParam();
  u8* mem = screen(c.cols, c.rows, c.before);
  block.display.cursor_col = c.col;
  block.display.cursor_row = c.row;
  console_write(c.text);
  EXPECT_EQ(screen_lines(mem), c.after);
  EXPECT_EQ(block.display.cursor_col, c.end_col);
  EXPECT_EQ(block.display.cursor_row, c.end_row);
  // Checked after scrolling too: the move carries attributes along with their characters, and
  // blanking the last line must leave them alone.
  for (u32 i = 0; i < c.cols * c.rows; ++i) ASSERT_EQ(mem[2 * i + 1], 0x1E) << "cell " << i;
}

// In FullLineWrapsToNextLine, w, x and y fill columns 1 to 3 of row 0; the wrap then puts z in
// column 0 of row 1 and leaves the cursor at column 1. FullLastLineScrollsOnce fills the bottom
// row, so the scroll comes right after z, without waiting for another character.
INSTANTIATE_TEST_SUITE_P(
    Console, ScreenCases,
    ::testing::Values(
        screen_case{"LineFeedStartsNextLine", 4, 3, 0, 0, {}, "ab\ncd", {"ab  ", "cd  ", "    "}, 2, 1},
        screen_case{"FullLineWrapsToNextLine", 4, 3, 1, 0, {}, "wxyz", {" wxy", "z   ", "    "}, 1, 1},
        screen_case{"FullLastLineScrollsOnce", 4, 3, 0, 2, {"aaaa", "bbbb", ""}, "wxyz",
                    {"bbbb", "wxyz", "    "}, 0, 2},
        screen_case{"LineFeedOnLastLineScrolls", 4, 2, 2, 1, {"aaaa", "bb"}, "\nc", {"bb  ", "c   "}, 1, 1},
        screen_case{"CarriageReturnIsAPlainCharacter", 4, 2, 0, 0, {}, "a\rb", {"a\rb ", "    "}, 3, 0},
        // A cursor from the loader outside the screen must not address cells past the buffer.
        screen_case{"RowPastTheScreenUsesTheLastLine", 4, 2, 0, 200, {}, "ab", {"    ", "ab  "}, 2, 1},
        screen_case{"RowAtTheScreenHeightUsesTheLastLine", 4, 2, 1, 2, {}, "q", {"    ", " q  "}, 2, 1},
        screen_case{"ColumnPastTheLineStartsAtColumnZero", 4, 2, 9, 0, {}, "k", {"k   ", "    "}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, HardwareCursorFollowsTheText) {
  screen(80, 25);
  block.display.cursor_row = 3;
  console_write("hello");
  // pos = 3 * 80 + 5 = 245 = 0x00F5
  std::vector<fake::port_access> expected = {{true, 1, 0x3D4, 14},
                                             {true, 1, 0x3D5, 0x00},
                                             {true, 1, 0x3D4, 15},
                                             {true, 1, 0x3D5, 0xF5}};
  EXPECT_EQ(fake::io().log, expected);
}

TEST_F(ConsoleTest, MonochromeScreenUsesItsOwnBufferAndPorts) {
  screen_memory = 0xB0000;
  screen_crtc_port = 0x3B4;
  u8* mem = screen(80, 25);
  block.display.cursor_col = 10;
  block.display.cursor_row = 10;
  console_write("m");
  EXPECT_EQ(mem[2 * (10 * 80 + 10)], 'm');
  for (const auto& a : fake::io().log) EXPECT_TRUE(a.port == 0x3B4 || a.port == 0x3B5) << a.port;
}

// Rows alone do not switch the screen on; both dimensions must be nonzero. The empty log shows
// that the cursor registers are left alone as well.
TEST_F(ConsoleTest, ScreenWithoutColumnsIsNotTouched) {
  screen_rows = 25;  // no fake memory at 0xB8000: any access would fail the test
  console_write("nothing\n");
  EXPECT_TRUE(fake::io().log.empty());
}

TEST_F(ConsoleTest, Hex64PrintsSixteenLowercaseDigits) {
  early_serial_port = 0x3F8;
  struct { u64 value; const char* text; } cases[] = {
      {0, "0000000000000000"},
      {0x12345678ABCDEF0ull, "012345678abcdef0"},
      {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"},
      {0x8000000000000001ull, "8000000000000001"},
  };
  for (const auto& c : cases) {
    // Without this, the digits of earlier cases would still be in the log and be compared again.
    fake::io().log.clear();
    console_write_hex64(c.value);
    EXPECT_EQ(serial_bytes(), c.text);
  }
}

TEST_F(ConsoleTest, WarningIsFramedByTwoLineFeeds) {
  early_serial_port = 0x3F8;
  print_warning("careful");
  EXPECT_EQ(serial_bytes(), "\r\n\r\ncareful\r\n\r\n");
}

TEST_F(ConsoleTest, FatalErrorPrintsTheMessageAndHalts) {
  early_serial_port = 0x3F8;
  // Five rows are just enough to avoid a scroll: the first two line feeds lead to row 2, where the
  // message goes, and the next two to row 4, where the halt text goes.
  u8* mem = screen(40, 5);
  EXPECT_THROW(fatal_error("x"), halted);
  EXPECT_EQ(serial_bytes(), "\r\n\r\nx\r\n\r\n -- System halted");
  EXPECT_EQ(fake::cpu().halt_count, 1);
  auto lines = screen_lines(mem);
  EXPECT_EQ(lines[2].substr(0, 1), "x");
  EXPECT_EQ(lines[4].substr(0, 17), " -- System halted");
}

// With an empty hook table, a port access by the console would call a null pointer. Reaching the
// halt therefore shows that both outputs were skipped.
TEST_F(ConsoleTest, WithoutOutputDevicesFatalErrorStillHalts) {
  port_hook_table = {};
  EXPECT_THROW(fatal_error("dropped"), halted);
  EXPECT_TRUE(fake::io().log.empty());
}

}  // namespace
