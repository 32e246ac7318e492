/*
 * Checks the option lookups, the tokenizer, the size and list parsers and the character class
 * table, mostly with tables of inputs and expected results. The Cmdline fixture puts a line into
 * fake physical memory and passes its address to the lookups; one test reaches the line through
 * param_block_ptr, and another uses mapped pages with a guard page behind the line. The remaining
 * tests need no fixture, since those functions take plain pointers or a table index.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "image/format/param_block.h"
#include "image/runtime/char_class.h"
#include "image/runtime/cmdline.h"
#include "testing/fakes/fake_hw.h"

namespace {

// Aligned to 16 bytes, so the scan window covers a full 64 KiB from the line's first byte.
constexpr u64 line_addr = 0x90000;

class Cmdline : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  // param_block_ptr is global and one test points it at a local block, so it must be cleared
  // before the next test runs.
  void TearDown() override {
    fake::reset();
    param_block_ptr = nullptr;
  }
  // The line as a loader leaves it in physical memory.
  u64 place(const std::string& text, u64 at = line_addr) {
    u8* p = fake::phys_add(at, text.size() + 1);
    std::memcpy(p, text.c_str(), text.size() + 1);
    return at;
  }
};

// The return value is the full length even when the copy is cut: "a=123456" with size 4 gives 6
// and "123". A later match starts the buffer over, so "abc=12345 abc=x" ends as "x" with length 1.
// With an empty option the first "=" of "==1" already ends the name, which leaves "=1".
TEST_F(Cmdline, GetValueTable) {
  struct row {
    const char* line;
    const char* option;
    int size;
    int rc;
    const char* value;
  } rows[] = {
      {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
      {"abc=1", "ab", 64, -1, ""},
      {"a=123456", "a", 4, 6, "123"},
      {"a=\"b c\"", "a", 64, 2, "\"b"},  // quotes are ordinary bytes
      {"abc", "abc", 64, -1, ""},
      {"xabc=1", "abc", 64, -1, ""},
      {"abc=", "abc", 64, 0, ""},
      {"abc=1 abc", "abc", 64, 1, "1"},  // a bare word does not undo a value
      {"abc=12345 abc=x", "abc", 4, 1, "x"},
      {"\tfoo=1\x01" "bar=2", "bar", 64, 1, "2"},
      {"a=x\xA0y", "a", 64, 3, "x\xA0y"},
      {"a=xyz", "a", 1, 3, ""},
      {"", "a", 64, -1, ""},
      {"==1", "", 64, 2, "=1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.line) + " / " + r.option);
    fake::reset();
    char buf[64];
    // The filler has no zero byte, so an empty expected value passes only if the lookup writes the
    // terminator itself.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(cmdline_get_value_at(place(r.line), r.option, buf, r.size), r.rc);
    EXPECT_STREQ(buf, r.value);
  }
}

// The length is still counted when nothing can be stored. INT_MIN is the size for which computing
// buffer_size - 1 would overflow.
TEST_F(Cmdline, GetValueLeavesABufferOfSizeZeroOrLessAlone) {
  char buf[4] = {'Z', 'Z', 'Z', 0};
  const u64 line = place("a=12");
  for (int size : {0, -1, INT_MIN}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(cmdline_get_value_at(line, "a", buf, size), 2);
    EXPECT_STREQ(buf, "ZZZ");
  }
  // Address 0 returns before the terminator is written, so even a buffer with room keeps its
  // content.
  EXPECT_EQ(cmdline_get_value_at(0, "a", buf, 4), -1);
  EXPECT_STREQ(buf, "ZZZ");
}

// Positions count from 1: "loglevel=3" and the blank take 11 bytes, so "quiet" is at 12. A name
// followed by "=" is a different word, and byte 0x01 separates words just as a space does.
TEST_F(Cmdline, HasWordTable) {
  struct row {
    const char* line;
    const char* option;
    int rc;
  } rows[] = {
      {"loglevel=3 quiet", "quiet", 12}, {"quiet", "quiet", 1},   {"  quiet", "quiet", 3},
      {"quiet=1", "quiet", 0},           {"quietx", "quiet", 0},  {"xquiet quiet", "quiet", 8},
      {"a quiet quiet", "quiet", 3},     {"", "quiet", 0},        {"qui", "quiet", 0},
      {"nokaslr\x01x", "nokaslr", 1},    {"abc=1", "abc", 0},
      // A word that is a prefix of the name does not hide the word after it.
      {"qu quiet", "quiet", 4},          {"q\tquiet", "quiet", 3},  {"quie quiet=1 quiet", "quiet", 14},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.line) + " / " + r.option);
    fake::reset();
    EXPECT_EQ(cmdline_has_word_at(place(r.line), r.option), r.rc);
  }
  EXPECT_EQ(cmdline_has_word_at(0, "quiet"), -1);
}

TEST_F(Cmdline, LookupsReadTheLineOfTheCurrentBlock) {
  boot_param_block block{};
  // The two halves combine to (1 << 32) | 0x2000, so losing the high half would look at 0x2000
  // instead.
  block.cmdline_addr_hi = 1;
  block.header.cmdline_addr_lo = 0x2000;
  param_block_ptr = &block;
  place("quiet earlyprintk=serial,ttyS1", 0x100002000ull);
  EXPECT_EQ(cmdline_address(), 0x100002000ull);
  char buf[32];
  EXPECT_EQ(cmdline_get_value("earlyprintk", buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "serial,ttyS1");
  EXPECT_EQ(cmdline_has_word("quiet"), 1);

  // With both halves 0 there is no line, and has_word reports -1 rather than the 0 of an absent
  // word.
  block.cmdline_addr_hi = 0;
  block.header.cmdline_addr_lo = 0;
  EXPECT_EQ(cmdline_get_value("earlyprintk", buf, sizeof buf), -1);
  EXPECT_EQ(cmdline_has_word("quiet"), -1);
}

TEST_F(Cmdline, ScanStopsAtTheEndOfTheWindow) {
  // No NUL: the window ends 64 KiB after the line's 16-byte-aligned address.
  const u64 at = 0x200008;
  // The memory extends well beyond the window, so a scan that ran on would meet more 'b' bytes and
  // return a larger length.
  u8* p = fake::phys_add(at, 0x20000);
  std::memset(p, 'b', 0x20000);
  p[0] = 'x';
  p[1] = '=';
  char buf[8];
  // The window ends at 0x200000 + 0x10000 and the value starts at 0x20000A, which gives 0xFFF6
  // bytes.
  EXPECT_EQ(cmdline_get_value_at(at, "x", buf, sizeof buf), int(0x210000 - (at + 2)));
  p[0] = 'b';
  p[1] = 'b';
  std::memcpy(p + 0x10000 - 8 - 6, " quiet", 6);  // ends exactly at the window's end
  // The last letter is the window's last byte. The loop ends before a blank or NUL confirms the
  // end of the word, so it does not count as found.
  EXPECT_EQ(cmdline_has_word_at(at, "quiet"), 0);
  // One byte earlier, the closing blank falls inside the window and the word is accepted.
  std::memcpy(p + 0x10000 - 8 - 7, " quiet ", 7);
  EXPECT_EQ(cmdline_has_word_at(at, "quiet"), 0x10000 - 8 - 5);
}

// The scan window reaches beyond the readable page, so only the NUL can stop the lookups in time.
// Results are not compared: a read past the NUL faults and ends the test.
TEST_F(Cmdline, LineEndingAtAGuardPageIsNotReadPastItsEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* map = static_cast<u8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  fake::physmem().passthrough = true;

  const char* lines[] = {"quiet console=ttyS0", "console=", "quiet", "x", "console=ttyS0", ""};
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    usize n = std::strlen(text) + 1;
    u8* line = map + page - n;  // the NUL is the page's last byte
    std::memcpy(line, text, n);
    u64 addr = reinterpret_cast<u64>(line);
    char buf[16];
    cmdline_get_value_at(addr, "console", buf, sizeof buf);
    cmdline_get_value_at(addr, "absent", buf, sizeof buf);
    cmdline_has_word_at(addr, "quiet");
    cmdline_has_word_at(addr, "absent");
    // With the line itself as the option, a single word such as "quiet" matches up to its last
    // letter, and the NUL decides the result.
    cmdline_has_word_at(addr, text);
  }
  munmap(map, 2 * page);
}

// Only a quote directly before the token's end is removed, so "a b"=c keeps its inner quote in
// param. Byte 0xA0 ends a token here, while the lookups treat it as an ordinary byte.
TEST(CmdlineToken, Table) {
  struct row {
    const char* text;
    const char* param;
    const char* value;  // null = no value
    const char* rest;
  } rows[] = {
      {"\"param=a b\" rest", "param", "a b", "rest"},
      {"x=\"y z\"", "x", "y z", ""},
      {"flag", "flag", nullptr, ""},
      {"flag  \t next", "flag", nullptr, "next"},
      {"", "", nullptr, ""},
      {"\"\"", "", nullptr, ""},
      {"\"", "", nullptr, ""},
      {"a=b=c", "a", "b=c", ""},
      {"a=\"b\"c d", "a", "b\"c", "d"},
      {"a=\"", "a", "", ""},
      {"--", "--", nullptr, ""},
      {"p=\xA0x", "p", "", "x"},
      {"\"a b\"=c d", "a b\"", "c", "d"},
      {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The tokenizer writes NULs into its input, so it gets a writable copy; param, value and rest
    // point into that copy.
    std::string copy = r.text;
    char* param = nullptr;
    // Starts as non-null so that a null value proves the tokenizer stored it.
    char* value = reinterpret_cast<char*>(1);
    char* rest = cmdline_next_token(copy.data(), &param, &value);
    EXPECT_STREQ(param, r.param);
    if (r.value)
      EXPECT_STREQ(value, r.value);
    else
      EXPECT_EQ(value, nullptr);
    EXPECT_STREQ(rest, r.rest);
  }
}

// Each call skips the blanks after its token, so the next call starts on a token. A blank at the
// very start would instead yield an empty param.
TEST(CmdlineToken, WalksALineToTheEnd) {
  std::string line = "nokaslr efi=debug,nochunk \"video=efifb:on\"  -- x";
  char* pos = line.data();
  std::string seen;
  while (*pos) {
    char *param, *value;
    pos = cmdline_next_token(pos, &param, &value);
    seen += std::string("[") + param + (value ? std::string("|") + value : "") + "]";
  }
  EXPECT_EQ(seen, "[nokaslr][efi|debug,nochunk][video|efifb:on][--][x]");
}

TEST(CmdlineToken, SkipBlanksStopsAtTheFirstNonSpaceClassByte) {
  EXPECT_STREQ(skip_blanks("\t\n\v\f\r \xA0x y"), "x y");
  EXPECT_STREQ(skip_blanks(""), "");
  // The lookups do count 0x01 as a blank; the two notions of blank differ.
  EXPECT_STREQ(skip_blanks("\x01x"), "\x01x");  // a control byte is no space class
}

// The class byte at the edges of each range, where a table built by hand goes wrong.
TEST(CharClassTable, ClassesAtTheRangeEdges) {
  struct row {
    unsigned code;
    u8 cls;
  } rows[] = {
      {0x00, cc_control},           {0x08, cc_control},
      {0x09, cc_control | cc_space}, {0x0D, cc_control | cc_space},
      {0x0E, cc_control},           {0x1F, cc_control},
      {0x20, cc_space | cc_hard_space}, {0x21, cc_punct},
      {0x2F, cc_punct},             {0x30, cc_digit},
      {0x39, cc_digit},             {0x3A, cc_punct},
      {0x40, cc_punct},             {0x41, cc_upper | cc_hex},
      {0x46, cc_upper | cc_hex},    {0x47, cc_upper},
      {0x5A, cc_upper},             {0x5B, cc_punct},
      {0x60, cc_punct},             {0x61, cc_lower | cc_hex},
      {0x66, cc_lower | cc_hex},    {0x67, cc_lower},
      {0x7A, cc_lower},             {0x7B, cc_punct},
      {0x7E, cc_punct},             {0x7F, cc_control},
      {0x80, 0},                    {0x9F, 0},
      {0xA0, cc_space | cc_hard_space}, {0xA1, cc_punct},
      {0xBF, cc_punct},             {0xC0, cc_upper},
      {0xD6, cc_upper},             {0xD7, cc_punct},
      {0xD8, cc_upper},             {0xDE, cc_upper},
      {0xDF, cc_lower},             {0xF6, cc_lower},
      {0xF7, cc_punct},             {0xF8, cc_lower},
      {0xFF, cc_lower},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // Where char is signed, codes from 0x80 become negative here, which also exercises the index
    // cast.
    EXPECT_EQ(char_class_table[char(r.code)], r.cls);
  }
}

// In "0x1e" the e is a hex digit, while in "1e" it is the suffix for 2^60. "010K" is octal 8 times
// 1024, and only one suffix letter is consumed.
TEST(ParseSizeSuffixed, Table) {
  struct row {
    const char* text;
    u64 value;
    usize consumed;
  } rows[] = {
      {"64M", 0x4000000, 3},   {"0x10k", 16384, 5},       {"12", 12, 2},
      {"1G", 1ull << 30, 2},   {"3t", 3ull << 40, 2},     {"2P", 2ull << 50, 2},
      {"1e", 1ull << 60, 2},   {"0x1e", 0x1e, 4},         {"5Z", 5, 1},
      {"", 0, 0},              {"1KK", 1024, 2},          {"16E", 0, 3},  // shifted out
      {"010K", 8 << 10, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    char* end = nullptr;
    EXPECT_EQ(parse_size_suffixed(r.text, &end), r.value);
    EXPECT_EQ(end, r.text + r.consumed);
    EXPECT_EQ(parse_size_suffixed(r.text, nullptr), r.value);
  }
}

// An item must be followed by a comma or the end, so "ab" is not found in "abc,x". The empty item
// matches the gap in "a,,b", but an empty list holds no items at all.
TEST(ListHasItem, Table) {
  struct row {
    const char* list;
    const char* item;
    bool found;
  } rows[] = {
      {"x,ab", "ab", true}, {"abc,x", "ab", false}, {"", "ab", false},  {"ab", "ab", true},
      {"ab,", "ab", true},  {"a", "ab", false},     {",ab", "ab", true}, {"x,abc", "ab", false},
      {"a,,b", "", true},   {"", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.list) + " / " + r.item);
    EXPECT_EQ(list_has_item(r.list, r.item), r.found);
  }
}

}  // namespace
