/*
 * Table-driven checks of next_option_name: each text becomes little-endian bytes and is scanned
 * until no match remains. The scan records every name with the units left behind it, so the
 * expectations cover both the copied text and how far the cursor moved. Byte vectors go in
 * directly where odd lengths or odd addresses matter.
 */
#include "image/efi-stub/option_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const u16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

std::vector<u8> utf16(const std::u16string& s) {
  std::vector<u8> b;
  for (char16_t c : s) b.insert(b.end(), {static_cast<u8>(c), static_cast<u8>(c >> 8)});
  return b;
}

// Every name the scan finds, with what was left of the text after each.
struct found {
  std::u16string name;
  u64 units_left;
  bool operator==(const found&) const = default;
};

// Padding bytes in front shift the text, so a misalign of 1 puts it at an odd address; an odd
// final byte is lost in the division by 2.
std::vector<found> scan(const std::vector<u8>& bytes, size_t misalign = 0) {
  std::vector<u8> buffer(misalign);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  option_text rest{buffer.data() + misalign, bytes.size() / 2};
  std::vector<found> out;
  u16 name[option_name_units];
  // The size limit ends the loop should the cursor stop advancing; it is tested after the call, so
  // a 21st name is dropped.
  while (next_option_name(&rest, initrd_option, 7, name) && out.size() < 20)
    out.push_back({std::u16string(reinterpret_cast<const char16_t*>(name)), rest.units});
  return out;
}

std::vector<found> scan(const std::u16string& text) { return scan(utf16(text)); }

TEST(OptionNames, NamesSeparatorsAndEnds) {
  const std::u16string a255(255, u'a');
  struct row {
    const char* what;
    std::u16string text;
    std::vector<found> names;
  } rows[] = {
      {"two names, leading separators dropped", u"initrd=\\one.img initrd=/two.img",
       {{u"one.img", 15}, {u"two.img", 0}}},
      {"a slash between components becomes a backslash", u"initrd=/efi/boot/x.img",
       {{u"efi\\boot\\x.img", 0}}},
      {"run on to a preceding word", u"quietinitrd=x", {{u"x", 0}}},
      {"ended by a line feed, the rest scanned on", u"initrd=a\ninitrd=b", {{u"a", 8}, {u"b", 0}}},
      {"ended by a 0 unit", std::u16string(u"initrd=a\0junk", 13), {{u"a", 4}}},
      {"nothing after the option: no match", u"quiet initrd=", {}},
      {"an empty name is not skipped", u"initrd= x", {{u"", 1}}},
      {"only separators", u"initrd=/\\/", {{u"", 0}}},
      {"255 units stay whole", u"initrd=" + a255 + u" z", {{a255, 2}}},
      // The cut leaves the rest in the text, where a further option is found.
      {"300 units cut to 255", u"initrd=" + a255 + u"initrd=zz" + std::u16string(36, u'q'),
       {{a255, 45}, {u"zz" + std::u16string(36, u'q'), 0}}},
      {"no option at all", u"root=/dev/sda initrd", {}},
  };
  // In the 300-unit row the first call takes 7 + 255 of 307 units, so 45 remain and start with the
  // next option.
  for (const auto& r : rows) EXPECT_EQ(scan(r.text), r.names) << r.what;
}

TEST(OptionNames, OddByteCountsAndUnalignedText) {
  auto bytes = utf16(u"initrd=ab");
  bytes.push_back('c');  // half a unit: ignored
  EXPECT_EQ(scan(bytes, 1), (std::vector<found>{{u"ab", 0}}));
  // The last unit cut to a single byte leaves "initrd=" with nothing after it.
  auto cut = utf16(u"initrd=b");
  // The 15 bytes left make 7 units, exactly the option's length, so the search loop never runs.
  cut.pop_back();
  EXPECT_EQ(scan(cut), std::vector<found>{});
}

}  // namespace
