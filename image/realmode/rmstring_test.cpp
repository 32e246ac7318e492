/*
 * Exercises the setup's string, parsing and copy helpers with literal inputs; no fixture is needed
 * because they keep no state. The lenient parse table checks the value together with the number of
 * characters consumed. The strict tables check the result code, and that the output stays
 * untouched on failure. Copy and fill run over a range of short lengths to cover both the word
 * loop and the byte loop.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/realmode/rmstring.h"

namespace {

TEST(realmode_string, comparisons) {
  EXPECT_EQ(realmode_memcmp("ab", "ab", 2), 0);
  EXPECT_EQ(realmode_memcmp("ab", "zz", 0), 0);
  EXPECT_EQ(realmode_memcmp("ab", "ac", 2), 1);
  EXPECT_EQ(realmode_memcmp("ac", "ab", 2), 1);  // no ordering
  EXPECT_EQ(realmode_strncmp("ab", "ac", 1), 0);
  EXPECT_EQ(realmode_strncmp("ab", "ac", 2), -1);
  EXPECT_EQ(realmode_strncmp("ac", "ab", 5), 1);
  // The count exceeds both strings, so the shared NUL has to end the comparison.
  EXPECT_EQ(realmode_strncmp("a", "a", 9), 0);
  EXPECT_EQ(realmode_strncmp("\xff", "a", 1), 1);  // unsigned bytes
  EXPECT_EQ(realmode_strcmp("ab", "ac"), -1);
  EXPECT_EQ(realmode_strcmp("b", "ab"), 1);
  // 128 - 97 is 31; with signed characters the result would be negative.
  EXPECT_EQ(realmode_strcmp("\x80", "a"), 0x80 - 'a');
  EXPECT_EQ(realmode_strcmp("same", "same"), 0);
}

TEST(realmode_string, lengths_and_searches) {
  EXPECT_EQ(realmode_strlen(""), 0u);
  EXPECT_EQ(realmode_strnlen("abcdef", 3), 3u);
  EXPECT_EQ(realmode_strnlen("ab", 0), 0u);
  const char* hay = "serial,ttyS1";
  EXPECT_EQ(realmode_strstr(hay, ""), hay);
  EXPECT_EQ(realmode_strstr("", "a"), nullptr);
  EXPECT_EQ(realmode_strstr(hay, "tty"), hay + 7);
  EXPECT_EQ(realmode_strstr(hay, "S1x"), nullptr);
  // Searching for 0 gives the terminator, twelve characters in, rather than null.
  EXPECT_EQ(realmode_strchr(hay, 0), hay + 12);
  EXPECT_EQ(realmode_strchr(hay, ','), hay + 6);
  EXPECT_EQ(realmode_strchr(hay, 'z'), nullptr);
  EXPECT_EQ(realmode_atoi("123abc"), 123);
  // The minus is not a digit, so parsing ends before it starts.
  EXPECT_EQ(realmode_atoi("-5"), 0);
}

TEST(realmode_string, lenient_parse_bases_and_stop_positions) {
  // The same text can stop at different places: "0x" in base 0 is an octal 0 with one character
  // consumed, while "0xg" in base 16 loses its prefix and consumes two. In "19" base 8 ends at the
  // 9.
  struct parse_case {
    const char* text;
    unsigned base;
    u64 value;
    int consumed;
  } cases[] = {
      {"0x", 0, 0, 1},        {"0x1f", 0, 31, 4},  {"0X1F", 0, 31, 4}, {"017", 0, 15, 3},
      {"0x1f", 16, 31, 4},    {"0xg", 16, 0, 2},   {"1f", 16, 31, 2},  {"19", 8, 1, 1},
      {"115200,", 0, 115200, 6}, {"09", 0, 0, 1},  {"", 10, 0, 0},     {"-1", 10, 0, 0},
      {"18446744073709551617", 10, 1, 20},  // wraps without a check
  };
  for (auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(realmode_strtoull(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
  EXPECT_EQ(realmode_strtol("-0x10", nullptr, 0), -16);
  EXPECT_EQ(realmode_strtol("42", nullptr, 10), 42);
  EXPECT_EQ(realmode_strtol("-2147483648", nullptr, 10), -0x7FFFFFFF - 1);
  EXPECT_EQ(realmode_strtol("-0", nullptr, 10), 0);
}

TEST(realmode_string, strict_parse_results) {
  // The pairs sit on either side of the 64-bit limit: sixteen f digits just fit, and a 1 in front
  // needs a 65th bit.
  struct strict_case {
    const char* text;
    unsigned base;
    int result;
    u64 value;
  } cases[] = {
      {"18446744073709551615", 10, 0, ~0ull}, {"18446744073709551616", 10, -34, 0},
      {"12\n", 10, 0, 12},                    {"12\n\n", 10, -22, 0},
      {"12x", 10, -22, 0},                    {"+7", 10, 0, 7},
      {"", 10, -22, 0},                       {"+", 10, -22, 0},
      {"0x10\n", 0, 0, 16},                   {"12a", 10, -22, 0},
      {"ffffffffffffffff", 16, 0, ~0ull},     {"1ffffffffffffffff", 16, -34, 0},
      {"99999999999999999999x", 10, -34, 0},  // overflow wins over trailing junk
  };
  for (auto& c : cases) {
    // A marker value that must survive each failing parse.
    u64 v = 0xDEAD;
    EXPECT_EQ(realmode_parse_u64_strict(c.text, c.base, &v), c.result) << c.text;
    EXPECT_EQ(v, c.result ? 0xDEADull : c.value) << c.text;
  }
}

TEST(realmode_string, strict_32_bit_parse) {
  u32 v = 7;
  // 2^32 is the first value that no longer fits; v must still be 7 afterwards.
  EXPECT_EQ(realmode_parse_ulong_strict("4294967296", 10, &v), -34);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(realmode_parse_ulong_strict("4294967295", 10, &v), 0);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(realmode_parse_ulong_strict("0x10\n", 0, &v), 0);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(realmode_parse_ulong_strict("12a", 10, &v), -22);
}

TEST(realmode_string, copy_and_fill_every_length) {
  // Lengths 0 to 10 cover zero, one and two whole words, with every remainder from 0 to 3.
  for (u32 n = 0; n < 11; n++) {
    u8 src[16], dst[16];
    // Source bytes run from 1 to 16 and never equal 0xEE, so a byte written past n would show.
    for (int i = 0; i < 16; i++) src[i] = u8(i + 1), dst[i] = 0xEE;
    EXPECT_EQ(realmode_memcpy(dst, src, n), dst);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(dst[i], i < n ? src[i] : 0xEE) << n;
    // Only the low byte of 0x1A7 may be used. The bytes from n on still hold 0xEE from the first
    // step.
    realmode_memset(dst, 0x1A7, n);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(dst[i], i < n ? 0xA7 : 0xEE) << n;
  }
}

}  // namespace
