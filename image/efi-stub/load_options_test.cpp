/*
 * Checks the command line built from UTF-16 load options, and the unwrapping of a whole
 * EFI_LOAD_OPTION record. The helpers utf16 and load_option build the raw bytes; convert puts them
 * into a fresh fake firmware, runs the conversion and returns the line, its reported size and the
 * console text. Tests on LoadOptionsFromFirmware run with both widths of the loaded image record,
 * while the tests of the record format run once.
 */
#include "image/efi-stub/load_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/efi-stub/log.h"
#include "testing/fakes/fake_firmware_widths.h"

namespace {

// One conversion's results, copied out so that they outlive the next fake firmware.
struct converted {
  std::string line;
  int size;
  std::string console;
};

converted convert(const std::vector<u8>& options) {
  auto& f = fake_efi::make();
  f.set_load_options(options);
  // A size that no conversion can report, so a size left unwritten shows up in the comparison.
  int size = -7;
  const char* line = cmdline_from_load_options(reinterpret_cast<u64>(f.loaded_image), &size);
  EXPECT_NE(line, nullptr);
  // A null line has already failed the expectation; the empty string keeps std::string from being
  // built from null.
  return {line ? line : "", size, f.console_text()};
}

// The units as little-endian bytes, low byte first; no terminator is added, so a test that needs
// one appends u'\0' itself.
std::vector<u8> utf16(const std::u16string& s) {
  std::vector<u8> b;
  for (char16_t c : s) {
    b.push_back(static_cast<u8>(c));
    b.push_back(static_cast<u8>(c >> 8));
  }
  return b;
}

// An EFI_LOAD_OPTION: attributes, a description, one file-path node of 24 bytes and the end
// node, then the optional data.
std::vector<u8> load_option(u32 attributes, const std::u16string& optional) {
  // Attributes take four bytes, of which the low two come from the argument. The 28 after them is
  // FilePathListLength: the 24-byte node plus the 4-byte end node.
  std::vector<u8> b = {static_cast<u8>(attributes), static_cast<u8>(attributes >> 8), 0, 0, 28, 0};
  // Four letters and the 0 unit are 10 bytes, so the file path starts at offset 6 + 10 = 16. The
  // malformed records below count on this.
  const auto desc = utf16(std::u16string(u"Boot") + u'\0');
  b.insert(b.end(), desc.begin(), desc.end());
  std::vector<u8> node(24, 0xEE);
  // Bytes 2 and 3 are the node's own length, little-endian, which has to match the 24 bytes of the
  // vector for a walk to reach the end node.
  node[0] = 4, node[1] = 4, node[2] = 24, node[3] = 0;
  b.insert(b.end(), node.begin(), node.end());
  b.insert(b.end(), {0x7F, 0xFF, 4, 0});
  const auto data = utf16(optional);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The options through the loaded image's record of either width.
struct LoadOptionsFromFirmware : fake_efi::in_both_widths {};

// The line ends at a newline or a 0 unit, and surrogate pairs join into one four-byte sequence. An
// unpaired surrogate turns into U+FFFD, bytes EF BF BD, unless it is a high one in the last place.
TEST_P(LoadOptionsFromFirmware, Conversion) {
  struct row {
    std::vector<u8> options;
    std::string line;
  };
  const row rows[] = {
      {{}, ""},
      {utf16(std::u16string(u"a b\nc") + u'\0'), "a b"},
      {utf16(u"\u00E9\u20AC\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {utf16(u"x\xDC00y"), "x\xEF\xBF\xBDy"},
      {utf16(u"ab\xD83D"), "ab"},  // a high surrogate as the last unit is dropped
      {utf16(u"\xDA00\xDA2A"), "\xEF\xBF\xBD"},  // a lone one before it is kept
      {utf16(u"odd"), "odd"},
  };
  for (const auto& r : rows) {
    const auto c = convert(r.options);
    EXPECT_EQ(c.line, r.line);
    // The size is in UTF-8 bytes, not units: the row with U+00E9, U+20AC and U+1F600 has 4 units
    // but 2 + 3 + 4 bytes, so 10 is reported.
    EXPECT_EQ(c.size, static_cast<int>(r.line.size()) + 1);
  }
  // An odd last byte is ignored.
  auto odd = utf16(u"ok");
  // Five bytes hold two whole units and half of a third.
  odd.push_back('!');
  EXPECT_EQ(convert(odd).line, "ok");
}

TEST_P(LoadOptionsFromFirmware, OverLongLinesAreCutAtAnUnquotedBlank) {
  // The longest line that is kept whole; the terminator comes on top of the 2047 bytes.
  const std::u16string exact(2047, u'a');
  EXPECT_EQ(convert(utf16(exact)).line.size(), 2047u);

  // 6 + 14 + 2040 = 2060 bytes, over the limit. The blank inside the quotes is no place to cut, so
  // the cut falls back to the one after "first", at 5 bytes.
  auto c = convert(utf16(u"first \"quoted blank\"" + std::u16string(2040, u'b')));
  EXPECT_EQ(c.line, "first");
  EXPECT_NE(c.console.find("EFI stub: ERROR: Command line is too long: truncated to 5 bytes"),
            std::string::npos);

  // Without a blank there is no place to cut, so nothing of the line is kept, rather than part of
  // an argument.
  c = convert(utf16(std::u16string(3000, u'z')));
  EXPECT_EQ(c.line, "");
  EXPECT_EQ(c.size, 1);
  EXPECT_NE(c.console.find("truncated to 0 bytes"), std::string::npos);
}

TEST(LoadOptions, WholeLoadOptionRecordIsUnwrapped) {
  // Level 7 lets through the messages of levels 0 to 6, which the console checks below need.
  stub_log_threshold = 7;
  auto c = convert(load_option(0x1, u"quiet"));
  EXPECT_EQ(c.line, "quiet");
  EXPECT_NE(c.console.find("LoadOptions is an EFI_LOAD_OPTION descriptor"), std::string::npos);
  EXPECT_NE(c.console.find("Using OptionalData as a workaround"), std::string::npos);

  // Once per boot: the second unwrap is silent.
  c = convert(load_option(0x1, u"again"));
  EXPECT_EQ(c.line, "again");
  EXPECT_EQ(c.console, "");

  // A record without optional data gives an empty line, not its description.
  EXPECT_EQ(convert(load_option(0x1, u"")).line, "");

  // Force-reconnect is not an accepted attribute: the record is text.
  const auto raw = load_option(0x3, u"quiet");
  c = convert(raw);
  EXPECT_NE(c.line, "quiet");
  EXPECT_EQ(c.line, "\x03") << "the attributes read as text, ended by their 0 unit";
}

// Each row breaks one rule of the record format; a refusal must leave both the pointer and the
// size as they were, so that the bytes are then read as plain text.
TEST(LoadOptions, UnwrapRefusesMalformedRecords) {
  struct row {
    const char* what;
    std::vector<u8> bytes;
  };
  auto base = load_option(0x1, u"x");
  auto bad_length = base;
  // 30 is two more than the 28 bytes of nodes, so the list would swallow the optional data and the
  // end node would no longer close it.
  bad_length[4] = 30;
  auto short_node = base;
  // Offset 18 is the low byte of the first node's length. A walk that trusted a length of 3 would
  // step into the node's own header.
  short_node[6 + 10 + 2] = 3;  // a node length below its header
  auto no_end = base;
  // Offset 41 is the subtype of the end node, after its type at 40.
  no_end[6 + 10 + 24 + 1] = 0x01;  // end of instance, not of the whole path
  // Twelve bytes are the 6-byte header and three letters of the description.
  auto unterminated = std::vector<u8>(base.begin(), base.begin() + 12);
  const row rows[] = {
      {"FilePathListLength disagrees", bad_length},
      {"node shorter than its header", short_node},
      {"no end-of-path node", no_end},
      {"description without its 0 unit", unterminated},
      {"too short", {1, 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    const void* p = r.bytes.data();
    u32 size = static_cast<u32>(r.bytes.size());
    unwrap_efi_load_option(&p, &size);
    EXPECT_EQ(p, r.bytes.data()) << r.what;
    EXPECT_EQ(size, r.bytes.size()) << r.what;
  }
}

TEST_P(LoadOptionsFromFirmware, FailedAllocationGivesNull) {
  auto& f = fake_efi::make();
  f.scripted[fake_efi::service::allocate_pool] = {efi::out_of_resources};
  int size = 42;
  EXPECT_EQ(cmdline_from_load_options(reinterpret_cast<u64>(f.loaded_image), &size), nullptr);
  // On failure the caller's size stays untouched.
  EXPECT_EQ(size, 42);
}

KI_IN_BOTH_WIDTHS(LoadOptionsFromFirmware);

}  // namespace
