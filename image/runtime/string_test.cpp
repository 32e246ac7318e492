/*
 * Checks the rt string, memory and number routines, called with explicit qualification so that the
 * host C library can serve as the reference beside them. Copies and fills are compared over whole
 * buffers with the host's result, which also exposes stray writes outside the range. The
 * comparison, search and parsing routines run through tables whose rows spell out the expected
 * result, including where they differ from the standard functions. The recorded warnings are
 * shared between tests, so the memcpy tests clear them around their copies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/runtime/string.h"

// memcpy's overlap warning goes to the console; here it is recorded.
static std::vector<std::string> warnings;
extern "C" void print_warning(const char* message) { warnings.push_back(message); }

namespace {

// Every length through 41 (each small-copy size class and its edges), then the word loops, then
// both sides of the long forward copy's threshold.
const std::vector<usize> lengths = [] {
  std::vector<usize> v;
  for (usize n = 0; n <= 41; n++) v.push_back(n);
  for (usize n : {63, 64, 65, 100, 257, 1023, 1024, 1025, 4099}) v.push_back(n);
  return v;
}();

// The step of 7 is odd, so the bytes repeat only after 256 positions and a copy shifted by a few
// bytes cannot look right by chance.
std::vector<u8> pattern(usize n) {
  std::vector<u8> v(n);
  for (usize i = 0; i < n; i++) v[i] = u8(i * 7 + 3);
  return v;
}

using copy_fn = void* (*)(void*, const void*, usize);

// Every placement of dest against src from 20 bytes below to 20 bytes above (every overlap
// shape: below, above, equal, adjacent, disjoint), for lengths around the word size, against
// the host's memmove on a copy of the same buffer. Bytes outside the destination must stay.
void check_all_shapes(copy_fn fn) {
  for (usize n : lengths) {
    for (int shift = -20; shift <= 20; shift++) {
      SCOPED_TRACE("n=" + std::to_string(n) + " shift=" + std::to_string(shift));
      // The source offset exceeds the largest downward shift, so the destination starts at byte 4
      // or later. At the other end it stops by n + 44 of n + 64 bytes, leaving at least 20 bytes
      // to catch an overrun.
      const usize src_off = 24;
      auto buf = pattern(n + 64);
      auto want = buf;
      std::memmove(want.data() + src_off + shift, want.data() + src_off, n);
      void* r = fn(buf.data() + src_off + shift, buf.data() + src_off, n);
      EXPECT_EQ(r, buf.data() + src_off + shift);
      ASSERT_EQ(buf, want);
    }
  }
}

TEST(Memmove, EveryOverlapShapeAndLength) { check_all_shapes(rt::memmove); }

TEST(Memcpy, CopiesLikeMemmoveInEveryShape) {
  check_all_shapes(rt::memcpy);
  // The overlapping shapes above recorded many warnings; they are dropped so that they don't reach
  // a later test.
  warnings.clear();
}

// The warning depends on the distance from source to destination being positive and below n: with
// n = 16 a shift of 15 warns and 16 does not. With n = 0 no distance is below n, so nothing is
// reported.
TEST(Memcpy, WarnsOnceOnlyWhenDestinationStartsInsideTheSourceFromAbove) {
  struct shape {
    int shift;
    usize n;
    bool warns;
  } shapes[] = {
      {1, 16, true},    {15, 16, true},   {16, 16, false},  // adjacent above: no overlap
      {-1, 16, false},  {-15, 16, false}, {0, 16, false},   // below, or in place
      {3, 0, false},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE("shift=" + std::to_string(s.shift));
    warnings.clear();
    auto buf = pattern(64);
    rt::memcpy(buf.data() + 24 + s.shift, buf.data() + 24, s.n);
    if (s.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "Avoiding potentially unsafe overlapping memcpy()!");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(Memset, StoresTheLowByteExactlyOverTheRange) {
  for (usize n : lengths) {
    // Offsets 1 and 5 shift the start of the fill, so the word stores are also tried at other
    // alignments.
    for (usize off : {0, 1, 5}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " off=" + std::to_string(off));
      std::vector<u8> buf(n + 16, 0xEE);
      auto want = buf;
      std::memset(want.data() + off, 0xA5, n);
      // 0x3A5 is cut to its low byte 0xA5, the value the reference fill uses.
      EXPECT_EQ(rt::memset(buf.data() + off, 0x3A5, n), buf.data() + off);
      ASSERT_EQ(buf, want);
    }
  }
}

// Both argument orders give 1, so a caller must not sort by this result or test its sign.
TEST(Memcmp, ReportsOnlyEqualOrDifferent) {
  const u8 a[] = {1, 2, 3, 0x80};
  const u8 b[] = {1, 2, 4, 0x01};
  EXPECT_EQ(rt::memcmp(a, b, 0), 0);
  EXPECT_EQ(rt::memcmp(a, b, 2), 0);
  EXPECT_EQ(rt::memcmp(a, b, 3), 1);  // a below b: still 1, no ordering
  EXPECT_EQ(rt::memcmp(b, a, 3), 1);
  EXPECT_EQ(rt::memcmp(a + 3, b + 3, 1), 1);
}

// The two functions report differently: strcmp returns the difference of the first unequal bytes,
// strncmp only its sign. For "ab" against "abc" the terminator meets 'c', giving -'c' from one and
// -1 from the other. A limit of 2 makes "abc" and "ab" equal for strncmp, as the third byte is
// never compared.
TEST(StringCompare, UnsignedBytesAndTheirResults) {
  struct row {
    const char* a;
    const char* b;
    usize n;
    int strncmp_result;
    int strcmp_result;
  } rows[] = {
      {"ab", "ac", 1, 0, 0x62 - 0x63},
      {"ab", "ac", 2, -1, 0x62 - 0x63},
      {"ac", "ab", 5, 1, 1},
      {"ab", "ab", 9, 0, 0},
      {"ab", "abc", 9, -1, -'c'},
      {"abc", "ab", 2, 0, 'c'},
      {"\x80", "\x01", 1, 1, 0x7F},  // high bytes compare as unsigned
      {"x", "y", 0, 0, -1},
      {"", "", 3, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(rt::strncmp(r.a, r.b, r.n), r.strncmp_result);
    EXPECT_EQ(rt::strcmp(r.a, r.b), r.strcmp_result);
  }
}

// strnlen returns the smaller of the limit and the length, and with a limit of 0 it looks at no
// byte.
TEST(StringLength, StrlenAndStrnlen) {
  EXPECT_EQ(rt::strlen(""), 0u);
  EXPECT_EQ(rt::strlen("abc"), 3u);
  EXPECT_EQ(rt::strnlen("abc", 0), 0u);
  EXPECT_EQ(rt::strnlen("abc", 2), 2u);
  EXPECT_EQ(rt::strnlen("abc", 9), 3u);
  EXPECT_EQ(rt::strnlen("", 9), 0u);
}

TEST(Strchr, FindsTheFirstByteOrTheTerminator) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and 'b' and
  // 'a' are hex digits too.
  const char* s = "a\xE9" "ba";
  EXPECT_EQ(rt::strchr(s, 'a'), s);
  EXPECT_EQ(rt::strchr(s, 'b'), s + 2);
  EXPECT_EQ(rt::strchr(s, 0x1E9), s + 1);  // only the low byte counts
  // Searching for 0 finds the terminator, because the match is tested before the end of the text.
  EXPECT_EQ(rt::strchr(s, 0), s + 4);
  EXPECT_EQ(rt::strchr(s, 'z'), nullptr);
}

// An empty needle matches at offset 0 even in an empty text. "aab" with "ab" needs the search to
// restart one byte after a partial match, not past it.
TEST(Strstr, Table) {
  struct row {
    const char* hay;
    const char* needle;
    int at;  // -1 = null
  } rows[] = {
      {"abc", "", 0}, {"", "", 0},      {"", "a", -1},      {"ab", "abc", -1},
      {"abab", "ba", 1}, {"aab", "ab", 1}, {"abc", "abc", 0}, {"abc", "c", 2}, {"abc", "d", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.hay) + " / " + r.needle);
    char* p = rt::strstr(r.hay, r.needle);
    if (r.at < 0)
      EXPECT_EQ(p, nullptr);
    else
      EXPECT_EQ(p, r.hay + r.at);
  }
}

// With base 0 the prefix counts only if a hex digit follows, so "0x" is read as octal 0 and one
// byte is consumed; with base 16 "0xg" consumes both prefix bytes and yields 0. Blanks and signs
// are not skipped, so such texts consume nothing.
TEST(Strtoull, BaseDetectionPrefixesAndEnd) {
  struct row {
    const char* text;
    int base;
    u64 value;
    usize consumed;
  } rows[] = {
      {"0x", 0, 0, 1},           {"0x1f", 0, 31, 4},   {"017", 0, 15, 3},
      {"0x1f", 16, 31, 4},       {"0X1F", 16, 31, 4},  {"0xg", 16, 0, 2},  // skipped anyway
      {"19", 8, 1, 1},           {"123abc", 10, 123, 3}, {"fF", 16, 255, 2},
      {"0x10", 10, 0, 1},        {"0x10", 8, 0, 1},   {"", 0, 0, 0},
      {" 5", 10, 0, 0},          {"-5", 10, 0, 0},    {"+5", 10, 0, 0},
      {"101", 2, 5, 3},          {"0xz", 0, 0, 1},
      {"18446744073709551616", 10, 0, 20},  // wraps, no detection
      {"9", 0, 9, 1},            {"5", 1, 0, 0},      {"5", -3, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " base " + std::to_string(r.base));
    char* end = nullptr;
    EXPECT_EQ(rt::strtoull(r.text, &end, r.base), r.value);
    EXPECT_EQ(end, r.text + r.consumed);
    // The end pointer is optional; passing null must not change the value.
    EXPECT_EQ(rt::strtoull(r.text, nullptr, r.base), r.value);
  }
}

// In base 17 the fifteen-digit row is 2^60 - 1, and one more step multiplies it by 17, which
// passes 2^64. In base 1000 seven digits give 1000^6 = 10^18, which fits, while eight give 10^21,
// which does not.
TEST(ParseStrict, Table) {
  struct row {
    const char* text;
    int base;
    int rc;
    u64 value;
  } rows[] = {
      {"18446744073709551615", 10, 0, ~0ull},
      {"18446744073709551616", 10, -34, 0},
      {"99999999999999999999999", 10, -34, 0},
      {"18446744073709551616x", 10, -34, 0},  // overflow wins over the bad tail
      {"12\n", 10, 0, 12},
      {"12\n\n", 10, -22, 0},
      {"12x", 10, -22, 0},
      {"+7", 10, 0, 7},
      {"", 10, -22, 0},
      {"+", 10, -22, 0},
      {"\n", 10, -22, 0},
      {"++7", 10, -22, 0},
      {"0x1f", 0, 0, 31},
      {"0x", 0, -22, 0},   // base 8: the 0, then the x
      {"0x", 16, -22, 0},  // prefix skipped, no digits
      {"ffffffffffffffff", 16, 0, ~0ull},
      {"10000000000000000", 16, -34, 0},
      {"1777777777777777777777", 8, 0, ~0ull},
      {"2000000000000000000000", 8, -34, 0},
      // Above base 16 a value under 2^60 can still overflow in one step.
      {"6e6e76cdc046eef", 17, 0, 0x0FFFFFFFFFFFFFFFull},
      {"6e6e76cdc046eef0", 17, -34, 0},
      {"1000000", 1000, 0, 1000000000000000000ull},
      {"10000000", 1000, -34, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " base " + std::to_string(r.base));
    // A preset value shows whether a failed parse left the result alone, here and for the unsigned
    // long variant below.
    u64 v = 0x5555;
    EXPECT_EQ(parse_u64_strict(r.text, r.base, &v), r.rc);
    EXPECT_EQ(v, r.rc == 0 ? r.value : 0x5555u);
    unsigned long ul = 0x5555;
    EXPECT_EQ(parse_ulong_strict(r.text, r.base, &ul), r.rc);
    EXPECT_EQ(ul, r.rc == 0 ? r.value : 0x5555u);
  }
}

}  // namespace
