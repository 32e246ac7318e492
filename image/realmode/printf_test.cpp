/*
 * Checks the setup's formatter by exact text and returned length. Conversions that take one
 * integer run through a table and format_one, while strings, star arguments, %n, cut-off formats
 * and size limits have tests of their own. The size-limited form takes a va_list, so a small
 * variadic wrapper feeds it. The console tests compare the fake BIOS screen, which the fixture
 * resets before each test.
 */
#include <string>

#include "image/realmode/test_support.h"

namespace {

struct format_case {
  const char* format;
  u32 argument;
  const char* expected;
};

class printf_test : public realmode_test {};

int bounded(char* buf, u32 size, const char* fmt, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, fmt);
  int n = realmode_vsnprintf(buf, size, fmt, args);
  __builtin_va_end(args);
  return n;
}

// Every case also proves that the returned length matches the text, so the table needs no lengths.
// The call has no size limit: a case must fit in 256 bytes with its NUL.
std::string format_one(const char* fmt, u32 arg) {
  char buf[256];
  int n = realmode_sprintf(buf, fmt, arg);
  EXPECT_EQ(n, int(std::strlen(buf))) << fmt;
  return buf;
}

TEST_F(printf_test, formats_integers_characters_and_percent_forms) {
  // Sign and prefix count toward the width: -42 in "%05d" gives "-0042". The h forms keep the low
  // 16 bits, so 0x18000 becomes 0x8000, which is -32768 signed and 32768 unsigned. An unknown
  // conversion such as %q is copied out with its percent sign.
  const format_case cases[] = {
      {"%#x", 255, "0xff"},       {"%#X", 255, "0XFF"},    {"%#o", 8, "010"},
      {"%+d", 5, "+5"},           {"% d", 5, " 5"},        {"%05d", u32(-42), "-0042"},
      {"%-5d|", 42, "42   |"},    {"%.3d", 7, "007"},      {"%5.3d", 7, "  007"},
      {"%hd", 0x18000, "-32768"}, {"%hu", 0x18000, "32768"}, {"%c", 97, "a"},
      {"%3c|", 'b', "  b|"},      {"%-3c|", 'b', "b  |"},  {"%q", 0, "%q"},
      {"%+u", 5, "5"},            {"%d", 0x80000000u, "-2147483648"},
      {"%x", 0, "0"},             {"%#5x", 0x1F, " 0x1f"}, {"%#05x", 0x1F, "0x01f"},
      {"%-#6x|", 0x1F, "0x1f  |"}, {"%u", 4294967295u, "4294967295"}, {"%o", 8, "10"},
      {"%i", u32(-3), "-3"},      {"%lX", 0xABCDEF01, "ABCDEF01"}, {"100%%", 0, "100%"},
  };
  for (auto& c : cases) EXPECT_EQ(format_one(c.format, c.argument), c.expected) << c.format;
}

TEST_F(printf_test, pointer_defaults_to_eight_zero_padded_upper_digits) {
  char buf[32];
  realmode_sprintf(buf, "%p", reinterpret_cast<void*>(0x1234));
  EXPECT_STREQ(buf, "00001234");
  // An explicit width replaces the eight-digit default and its zero padding.
  realmode_sprintf(buf, "%6p|", reinterpret_cast<void*>(0xab));
  EXPECT_STREQ(buf, "    AB|");
}

TEST_F(printf_test, strings_honour_precision_and_width) {
  char buf[64];
  realmode_sprintf(buf, "%.4s", "abcdefghij");
  EXPECT_STREQ(buf, "abcd");
  realmode_sprintf(buf, "[%6s][%-6s]", "ab", "cd");
  EXPECT_STREQ(buf, "[    ab][cd    ]");
  // Each star takes its number from the arguments just before the value it applies to; -3 pads "y"
  // on the right to three characters.
  realmode_sprintf(buf, "[%*s][%-*s][%.*s]", 4, "x", -3, "y", 2, "zzzz");
  EXPECT_STREQ(buf, "[   x][y  ][zz]");
}

TEST_F(printf_test, star_width_negative_means_left_and_negative_precision_means_zero) {
  char buf[64];
  realmode_sprintf(buf, "[%*d][%.*d]", -4, 7, -1, 0);
  EXPECT_STREQ(buf, "[7   ][0]");
  realmode_sprintf(buf, "[%.d]", 5);
  EXPECT_STREQ(buf, "[5]");
}

TEST_F(printf_test, percent_n_stores_count_so_far) {
  char buf[32];
  int count = -1;
  realmode_sprintf(buf, "abc%nde", &count);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(buf, "abcde");
}

TEST_F(printf_test, format_ending_after_percent_writes_percent_and_stops) {
  const char* formats[] = {"ab%", "ab%-", "ab%08", "ab%.3", "ab%l"};
  for (auto f : formats) {
    char buf[16];
    // Filled with non-zero bytes so that a missing NUL would show as extra text.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(realmode_sprintf(buf, f, 0), 3) << f;
    EXPECT_STREQ(buf, "ab%") << f;
  }
}

TEST_F(printf_test, format_integer_returns_position_after_output) {
  char buf[32] = {};
  char* end = realmode_format_integer(buf, 0x2A, 16, 6, -1, 0x01 | 0x40 | 0x20);
  // The text is taken from buf up to the returned pointer, so the result does not rest on a
  // terminator. The prefix uses two of the six columns and leaves four for "002a".
  EXPECT_EQ(std::string(buf, end), "0x002a");
}

TEST_F(printf_test, printf_writes_to_console_and_returns_length) {
  // The length counts the five formatted characters; the screen holds six because the console puts
  // a carriage return before the newline.
  EXPECT_EQ(realmode::printf("n=%d\n", 12), 5);
  EXPECT_EQ(bios_fake().screen, "n=12\r\n");
}

// printf's buffer is not on the 1 KiB stack and a text past it is cut, never spilled.
TEST_F(printf_test, printf_cuts_text_longer_than_its_buffer) {
  std::string big(1500, 'a');
  EXPECT_EQ(realmode::printf("%s", big.c_str()), 1500);
  EXPECT_EQ(bios_fake().screen, std::string(1023, 'a'));
}

TEST_F(printf_test, bounded_form_always_terminates) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // Size 4 leaves room for three characters and the NUL, yet the result is the full length of
  // "abcdef".
  EXPECT_EQ(bounded(buf, 4, "abc%s", "def"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'x');
}

TEST_F(printf_test, bounded_form_of_size_zero_writes_nothing) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(bounded(buf, 0, "abc%d", 42), 5);
  // Compared by explicit length, since nothing has written a NUL into buf.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, 'x'));
}

// Its absolute value does not exist: left-justified without a width, no overflow.
TEST_F(printf_test, most_negative_star_width_left_justifies_without_width) {
  char buf[32];
  EXPECT_EQ(bounded(buf, sizeof buf, "[%*d][%*c]", -0x7FFFFFFF - 1, 42, -0x7FFFFFFF - 1, 'q'), 7);
  EXPECT_STREQ(buf, "[42][q]");
}

}  // namespace
