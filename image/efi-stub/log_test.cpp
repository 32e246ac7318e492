/*
 * Checks the level filter, the cutting of long messages and the conversion from UTF-8 to console
 * units. The tests write through the log functions and read back what the fake firmware's console
 * received, on firmware of both widths. The fake and the threshold are global, so rows that
 * compare the whole console start from a new fake.
 */
#include "image/efi-stub/log.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fakes/fake_firmware_widths.h"

namespace {

struct StubLog : fake_efi::in_both_widths {
  void SetUp() override {
    in_both_widths::SetUp();
    fake_efi::make();
    stub_log_threshold = 7;
  }
  std::u16string console() { return fake_efi::fw().console; }
};

TEST_P(StubLog, LevelsAgainstTheThreshold) {
  struct row {
    int threshold;
    const char* format;
    const char* shown;  // console text with CR LF as LF; null: nothing
    int result;
  };
  // The result counts the formatted text without the "EFI stub: " prefix: "info\n" gives 5. A
  // dropped message gives 0. The digit 9 is no level, so that format keeps its 0x01 byte and
  // counts 3.
  const row rows[] = {
      {7, "\0017DEBUG: d\n", nullptr, 0},
      {7, "\0016info\n", "EFI stub: info\n", 5},
      {7, "\0013ERROR: e\n", "EFI stub: ERROR: e\n", 9},
      {3, "\0013ERROR: Failed to read file\n", nullptr, 0},
      {3, "Available graphics modes are 0-%u\n", "Available graphics modes are 0-7\n", 33},
      {10, "\0017DEBUG: d\n", "EFI stub: DEBUG: d\n", 9},
      {3, "\001cmore\n", "more\n", 5},
      {7, "\0019x", "\001" "9x", 3},
      {0, "plain", "plain", 5},
  };
  for (const auto& r : rows) {
    fake_efi::make();
    stub_log_threshold = r.threshold;
    // The 7 is used by the one format with %u and ignored by the others.
    EXPECT_EQ(stub_log_printf(r.format, 7u), r.result) << r.format;
    EXPECT_EQ(fake_efi::fw().console_text(), r.shown ? r.shown : "") << r.format;
  }
}

TEST_P(StubLog, CutTextsAreMarked) {
  // 255 characters and the NUL fill the 256-byte buffer exactly; one more is cut.
  const std::string exact(255, 'x'), over(256, 'y');
  EXPECT_EQ(stub_log_printf("%s", exact.c_str()), 255);
  EXPECT_EQ(fake_efi::fw().console_text(), exact);
  fake_efi::make();
  EXPECT_EQ(stub_log_printf("\0014%s\n", over.c_str()), -1);
  EXPECT_EQ(fake_efi::fw().console_text(),
            "EFI stub: " + over.substr(0, 255) + "[Message truncated]\n");
}

TEST_P(StubLog, Utf8ToUtf16) {
  struct row {
    const char* text;
    std::u16string units;
  };
  // Overlong forms, encoded surrogates and values above U+10FFFF are not decoded: their bytes come
  // out one by one as units of the same value. A line feed gets a carriage return even when the
  // text already has one.
  const row rows[] = {
      {"a\nb", u"a\r\nb"},
      {"\r\n", u"\r\r\n"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC0\x80", u"\u00C0\u0080"},
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
      {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
      {"\xFF", u"\u00FF"},
      {"\xE2\x82", u"\u00E2\u0082"},  // the NUL ends a sequence as invalid
  };
  for (const auto& r : rows) {
    fake_efi::make();
    stub_print_utf8(r.text);
    EXPECT_EQ(console(), r.units) << r.text;
  }
}

TEST_P(StubLog, LongTextsGoOutInPieces) {
  stub_print_utf8(std::string(300, 'a').c_str());
  const auto& calls = fake_efi::fw().output_calls;
  // A piece is sent once it holds more than 125 units, so 300 letters go out as 126 + 126 + 48.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 126u);
  EXPECT_EQ(calls[1].size(), 126u);
  EXPECT_EQ(calls[2].size(), 48u);
  fake_efi::make();
  stub_print_utf8("");
  // An empty text makes no firmware call at all.
  EXPECT_TRUE(fake_efi::fw().output_calls.empty());
}

KI_IN_BOTH_WIDTHS(StubLog);

}  // namespace
