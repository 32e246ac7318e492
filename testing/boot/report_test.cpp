/*
 * Feeds literal logs to parse_report() and short texts to parse_number(). The logs show a sound
 * frame amid other output, damaged frames, and a boot that fails before its frame; the texts cover
 * both bases, the sign and malformed input.
 */
#include "testing/boot/report.h"

#include <gtest/gtest.h>

namespace ki::boot {
namespace {

TEST(BootReport, FrameFoundAmidLoaderOutput) {
  // Mixes both line endings and puts terminal escapes before the begin marker on the same line.
  const report r = parse_report(
      "SeaBIOS (version x)\r\n"
      "\x1b[2J\x1b[1;1Hbooting probe-report-begin\r\n"
      "phys_addr=0x1000000\r\n"
      "cmdline=BOOT_IMAGE=/boot/kernel-image a=b\n"
      "empty=\n"
      "probe-report-end\n"
      "late=ignored\n");
  EXPECT_TRUE(r.begun);
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.problems.empty());
  ASSERT_NE(r.find("phys_addr"), nullptr);
  EXPECT_EQ(*r.find("phys_addr"), "0x1000000");
  ASSERT_NE(r.find("cmdline"), nullptr);
  EXPECT_EQ(*r.find("cmdline"), "BOOT_IMAGE=/boot/kernel-image a=b");
  ASSERT_NE(r.find("empty"), nullptr);
  // An empty value still counts as reported, so find() gives a pointer and not null.
  EXPECT_EQ(*r.find("empty"), "");
  EXPECT_EQ(r.find("late"), nullptr);
  ASSERT_EQ(r.lines.size(), 3u);
  // lines keeps the printed order; sorted by key, as in values, cmdline would come first.
  EXPECT_EQ(r.lines[1].first, "cmdline");
}

TEST(BootReport, DamagedReportsAreFlagged) {
  struct row {
    const char* log;
    const char* problem;
  };
  // Each log has exactly one defect, so the first problem is the one to compare.
  const row rows[] = {
      {"probe-report-begin\nk=1\n", "not ended"},
      {"probe-report-begin\nk=1\nk=2\nprobe-report-end\n", "reported twice"},
      {"probe-report-begin\nno equals sign\nprobe-report-end\n", "malformed"},
      {"probe-report-begin\n=value\nprobe-report-end\n", "malformed"},
      {"probe-report-begin\nprobe-report-end\nprobe-report-begin\nprobe-report-end\n",
       "begins twice"},
  };
  for (const auto& r : rows) {
    const report rep = parse_report(r.log);
    ASSERT_FALSE(rep.problems.empty()) << r.log;
    EXPECT_NE(rep.problems.front().find(r.problem), std::string::npos) << rep.problems.front();
  }
  // A repeated key is flagged but does not replace the value read first.
  EXPECT_EQ(*parse_report("probe-report-begin\nk=1\nk=2\nprobe-report-end\n").find("k"), "1");
}

TEST(BootReport, EarlyFailureLineIsKept) {
  const report r = parse_report("x\nprobe-early-failure: kernel not placed on a 2 MiB boundary\n");
  EXPECT_FALSE(r.begun);
  ASSERT_TRUE(r.early_failure);
  // The text is kept from the prefix onward, prefix included.
  EXPECT_EQ(*r.early_failure, "probe-early-failure: kernel not placed on a 2 MiB boundary");
}

TEST(BootReport, Numbers) {
  struct row {
    const char* text;
    std::optional<__int128> value;
  };
  // The large address stays positive because the result is wider than 64 bits. The last text has
  // 22 digits after its prefix, over the limit of 20.
  const row rows[] = {
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x200000", -0x200000},
      {"16", 16},
      {"0xffffffff81000000", static_cast<__int128>(0xffffffff81000000ull)},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"0xg", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"0x1234567890123456789012", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_number(r.text), r.value) << r.text;
}

}  // namespace
}  // namespace ki::boot
