/*
 * Checks the stub's formatter by its text and its returned length, with expected results written
 * out as literals. Most conversions run through a helper with a roomy buffer and sit in tables,
 * while the tests on truncation, embedded NULs and bounded UTF-16 call the functions directly,
 * because there the bytes of the buffer matter. The digit-group helpers are tested alone as well.
 */
#include "image/efi-stub/printf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct formatted {
  std::string text;
  int result;
};

template <typename... A>
formatted fmt(const char* f, A... args) {
  // The text is taken from the buffer as a C string and stops at the first NUL, whereas the result
  // counts all characters; rows must stay below 128.
  char buf[128];
  const int n = stub::snprintf(buf, sizeof buf, f, args...);
  return {buf, n};
}

TEST(StubPrintf, NumberConversions) {
  struct row {
    formatted got;
    const char* text;
    int result;
  };
  const row rows[] = {
      {fmt("%04d", -5), "-005", 4},
      {fmt("%-4d|", -5), "-5  |", 5},
      {fmt("%#x", 255), "0xff", 4},
      {fmt("%#X", 255), "0XFF", 4},
      {fmt("%#o", 8), "010", 3},
      {fmt("%#x", 0), "0x0", 3},
      {fmt("%.0x", 0), "", 0},
      {fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234", 16},
      {fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234", 18},
      {fmt("%hhu", 0x1FF), "255", 3},
      {fmt("%hd", 0x18000), "-32768", 6},
      {fmt("%llu", ~0ull), "18446744073709551615", 20},
      {fmt("%llo", ~0ull), "1777777777777777777777", 22},
      {fmt("%lld", static_cast<long long>(1ull << 63)), "-9223372036854775808", 20},
      {fmt("%llu", 10000000000000000000ull), "10000000000000000000", 20},
      {fmt("%u", 4294967295u), "4294967295", 10},
      {fmt("%d", 0), "0", 1},
      {fmt("%+d % d", 7, 7), "+7  7", 5},
      {fmt("%*d|%-*d|", 3, 1, -3, 2), "  1|2  |", 8},
      {fmt("%08.3x", 0x1f), "     01f", 8},
      {fmt("%#8x", 0x1f), "    0x1f", 8},
      {fmt("%#08x", 0x1f), "0x00001f", 8},
      {fmt("%%%d%%", 5), "%5%", 3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.text, r.text);
    EXPECT_EQ(r.got.result, r.result) << r.text;
  }
}

TEST(StubPrintf, StringsAndCharacters) {
  const char16_t e_euro[] = {0x00E9, 0x20AC, 0};
  const char16_t lone_low[] = {0xDC00, 0};
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  const char16_t lone_high[] = {0xD83D, 'a', 0};
  struct row {
    formatted got;
    std::string text;
    int result;
  };
  const row rows[] = {
      {fmt("%s", static_cast<const char*>(nullptr)), "(null)", 6},
      {fmt("%.3s", static_cast<const char*>(nullptr)), "", 0},
      {fmt("%5s", "ab"), "   ab", 5},
      {fmt("%-5s|", "ab"), "ab   |", 6},
      {fmt("%.2s", "abc"), "ab", 2},
      {fmt("%ls", e_euro), "\xC3\xA9\xE2\x82\xAC", 5},
      {fmt("%.4ls", e_euro), "\xC3\xA9", 2},
      {fmt("%ls", lone_low), "\xEF\xBF\xBD", 3},
      {fmt("%ls", pair), "\xF0\x9F\x98\x80", 4},
      {fmt("%.3ls", pair), "", 0},
      {fmt("%.3ls", lone_high), "\xEF\xBF\xBD", 3},
      {fmt("%lc", 0x41), "A", 1},
      {fmt("%3lc|", 0xE9), " \xC3\xA9|", 4},
      {fmt("a%fb", 1.0), "a", 1},
      {fmt("a%"), "a", 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.text, r.text);
    EXPECT_EQ(r.got.result, r.result) << r.text;
  }
  char buf[4] = {1, 1, 1, 1};
  // A formatted 0 character is part of the output, so this compares three raw bytes instead of
  // going through fmt, which would see only "x".
  EXPECT_EQ(stub::snprintf(buf, sizeof buf, "x%cy", 0), 3);
  EXPECT_EQ(std::string(buf, 3), std::string("x\0y", 3));
}

TEST(StubPrintf, NeverWritesPastTheBuffer) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Size 4 leaves three characters and the NUL, yet the result is the full length of 6. The '#' at
  // index 4 proves that the store stopped at the given size, not at the array's end.
  EXPECT_EQ(stub::snprintf(buf, 4, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], '#');

  // A multi-byte character that would not leave room for the NUL is not split.
  const char16_t euro[] = {0x20AC, 0};
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(stub::snprintf(buf, 3, "%ls", euro), 3);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[3], '#');

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(stub::snprintf(buf, 0, "%d", 12345), 5);
  EXPECT_EQ(buf[0], '#');
}

TEST(StubPrintf, FourDigitGroups) {
  char digits[4];
  // This is the largest sum the decimal conversion forms: the second group of a 64-bit value with
  // all bits set.
  EXPECT_EQ(stub::split_four_digits(digits + 4, 1125520955), 112552u);
  EXPECT_EQ(std::string(digits, 4), "0955");
  // Small values keep their leading zeros, which the inner groups of a long number rely on.
  stub::write_four_digits(digits + 4, 7);
  EXPECT_EQ(std::string(digits, 4), "0007");
}

TEST(StubPrintf, BoundedUtf16NeverReadsPastItsUnits) {
  // A high surrogate as the last unit: its partner would lie outside the text.
  const char16_t text[] = {'a', 0xD83D};
  char buf[16];
  // One byte for 'a' and three for the replacement character make 4; the limit of 100 plays no
  // part, only the unit count ends the text.
  EXPECT_EQ(stub::utf16_to_utf8(buf, sizeof buf, reinterpret_cast<const u16*>(text), 2, 100), 4);
  EXPECT_STREQ(buf, "a\xEF\xBF\xBD");
}

}  // namespace
