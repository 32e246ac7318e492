/*
 * Checks the two command-line lookups, one for name=value pairs and one for bare words, against
 * text placed in the fake machine's physical memory. The fixture's helpers write a line at a fixed
 * address and then search it by that address. A value lookup gives the full length of the value,
 * with -1 for no match, while a word lookup gives a position counted from 1, with 0 for no match.
 */
#include "image/realmode/test_support.h"

namespace {

class cmdline_test : public realmode_test {
 protected:
  static constexpr u32 at = 0x30000;
  int value(const std::string& line, const char* name, std::string* out, int size = 32) {
    rm_machine().put_phys_text(at, line);
    char buf[64];
    // The x fill makes a missing terminator show up as extra characters in the result. The buffer
    // has 64 bytes, so size must not exceed that. With size 0 nothing is written, so the fill must
    // not be read as a string.
    std::memset(buf, 'x', sizeof buf);
    int n = realmode_cmdline_get_value_at(at, name, buf, size);
    if (size) *out = buf;
    return n;
  }
  int word(const std::string& line, const char* w) {
    rm_machine().put_phys_text(at, line);
    return realmode_cmdline_has_word_at(at, w);
  }
};

TEST_F(cmdline_test, value_lookup_cases) {
  struct value_case {
    const char* line;
    const char* name;
    int length;
    const char* value;
  } cases[] = {
      {"edd=on quiet", "edd", 2, "on"},
      {"a=1 edd=skip b edd=on", "edd", 2, "on"},  // the last one wins
      {"xedd=on edd", "edd", -1, ""},
      {"eddy=on", "edd", -1, ""},
      {"edd=", "edd", 0, ""},
      {"  edd=a=b\tnext", "edd", 3, "a=b"},
      {"edd", "edd", -1, ""},
      {"=bare", "", 4, "bare"},
      {"\x80x=1 edd=\xc3\xa9", "edd", 2, "\xc3\xa9"},  // high bytes belong to words
  };
  for (auto& c : cases) {
    std::string v;
    EXPECT_EQ(value(c.line, c.name, &v), c.length) << c.line;
    EXPECT_EQ(v, c.value) << c.line;
  }
}

TEST_F(cmdline_test, long_value_is_cut_but_full_length_reported) {
  std::string v;
  std::string long_value(40, 'v');
  EXPECT_EQ(value("earlyprintk=" + long_value, "earlyprintk", &v, 32), 40);
  EXPECT_EQ(v, std::string(31, 'v'));
}

TEST_F(cmdline_test, zero_size_buffer_is_never_written) {
  rm_machine().put_phys_text(at, "edd=on");
  char sentinel = 'S';
  EXPECT_EQ(realmode_cmdline_get_value_at(at, "edd", &sentinel, 0), 2);
  EXPECT_EQ(sentinel, 'S');
}

TEST_F(cmdline_test, address_zero_means_no_line) {
  char buf[8];
  EXPECT_EQ(realmode_cmdline_get_value_at(0, "edd", buf, sizeof buf), -1);
  EXPECT_EQ(realmode_cmdline_has_word_at(0, "debug"), -1);
}

TEST_F(cmdline_test, word_lookup_cases) {
  struct word_case {
    const char* line;
    const char* word;
    // Counted from 1: in "quiet debug" six characters come before the word, which gives 7.
    int position;
  } cases[] = {
      {"debug", "debug", 1},         {"quiet debug", "debug", 7},
      {"debug=1", "debug", 0},       {"debugger", "debug", 0},
      {"nodebug debug", "debug", 9}, {"a\tquiet\n", "quiet", 3},
      {"", "quiet", 0},              {"debu", "debug", 0},
      {"debug=1 debug", "debug", 9},
  };
  for (auto& c : cases) EXPECT_EQ(word(c.line, c.word), c.position) << c.line;
}

// The lookup reads no further than the end of the line's 64 KiB segment.
TEST_F(cmdline_test, scan_stops_at_end_of_segment) {
  u32 start = 0x2000C;  // segment 0x2000, offset 0xC: the segment ends at 0x30000
  // The filler runs to 0x2FFFF with no blank in it, so the segment limit has to end the scan
  // before the matching text at 0x30000.
  std::string filler(0x10000 - 0xC, 'a');
  rm_machine().put_phys(start, filler.data(), filler.size());
  rm_machine().put_phys_text(0x30000, " edd=on quiet");
  char buf[8];
  EXPECT_EQ(realmode_cmdline_get_value_at(start, "edd", buf, sizeof buf), -1);
  EXPECT_EQ(realmode_cmdline_has_word_at(start, "quiet"), 0);
  rm_machine().put_phys_text(0x2FFF0, " edd=on");  // inside the segment: found
  EXPECT_EQ(realmode_cmdline_get_value_at(start, "edd", buf, sizeof buf), 2);
}

}  // namespace
