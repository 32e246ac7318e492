/*
 * Checks the line formatter by comparing the finished text: numbers in its three formats, escaping
 * of bytes that could break a line, and cutting at capacity followed by reuse after clear().
 */
#include "testing/probe-kernel/report_line.h"

#include <gtest/gtest.h>

#include <string>

namespace probe {
namespace {

std::string str(const report_line& l) { return std::string(l.data(), l.size()); }

TEST(ProbeReportLine, NumbersAsTheDriverReadsThem) {
  struct row {
    s64 value;
    const char* hex;
    const char* signed_hex;
    const char* dec;
  };
  // The negative rows show that hex and dec print the bit pattern as unsigned, while signed_hex
  // prints a sign and the magnitude.
  const row rows[] = {
      {0, "0x0", "0x0", "0"},
      {0x1000000, "0x1000000", "0x1000000", "16777216"},
      {-0x200000, "0xffffffffffe00000", "-0x200000", "18446744073707454464"},
      {static_cast<s64>(0x8000000000000000ull), "0x8000000000000000", "-0x8000000000000000",
       "9223372036854775808"},
      {static_cast<s64>(0xFFFFFFFF81000000ull), "0xffffffff81000000", "-0x7f000000",
       "18446744071578845184"},
  };
  for (const auto& r : rows) {
    report_line h, s, d;
    h.hex(static_cast<u64>(r.value));
    s.signed_hex(r.value);
    d.dec(static_cast<u64>(r.value));
    EXPECT_EQ(str(h), r.hex);
    EXPECT_EQ(str(s), r.signed_hex);
    EXPECT_EQ(str(d), r.dec);
  }
}

TEST(ProbeReportLine, EscapingKeepsTheLineIntact) {
  struct row {
    const char* in;
    usize max;
    const char* out;
  };
  // The second row puts a newline and a line resembling a report marker into a value, which must
  // come out as one line.
  const row rows[] = {
      {"console=ttyS0 root=/dev/sda1", 100, "console=ttyS0 root=/dev/sda1"},
      {"a\nprobe-report-end\r\n", 100, "a\\x0aprobe-report-end\\x0d\\x0a"},
      {"back\\slash", 100, "back\\x5cslash"},
      {"\x7f\x80\xff\x1f", 100, "\\x7f\\x80\\xff\\x1f"},
      {"cut here", 3, "cut"},  // no NUL within the limit
      {"", 100, ""},
  };
  for (const auto& r : rows) {
    report_line l;
    l.escaped(reinterpret_cast<const u8*>(r.in), r.max);
    EXPECT_EQ(str(l), r.out) << r.in;
  }
}

TEST(ProbeReportLine, LongValueIsCutNotOverrun) {
  std::string big(report_line::capacity, 'x');
  report_line l;
  // The key takes 8 characters, so 8184 of the 8192 x's fit and the last 8 are dropped.
  l.text("cmdline=").escaped(reinterpret_cast<const u8*>(big.c_str()), big.size());
  EXPECT_EQ(l.size(), report_line::capacity);
  EXPECT_TRUE(l.truncated());
  // The terminator sits in the extra byte beyond capacity.
  EXPECT_EQ(l.data()[l.size()], '\0');
  l.clear();
  l.text("k=").dec(1);
  EXPECT_EQ(str(l), "k=1");
  // A cut line must not mark the next one as truncated.
  EXPECT_FALSE(l.truncated());
}

}  // namespace
}  // namespace probe
