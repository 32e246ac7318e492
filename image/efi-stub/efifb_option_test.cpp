#include "image/efi-stub/efifb_option.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/efi-stub/options.h"
#include "image/efi-stub/log.h"
#include "testing/fakes/fake_firmware.h"

namespace {

struct request {
  u32 kind, first, height;
  s32 format;
  u32 depth;
  bool operator==(const request&) const = default;
};

std::ostream& operator<<(std::ostream& o, const request& r) {
  return o << "{" << r.kind << ", " << r.first << ", " << r.height << ", " << r.format << ", "
           << r.depth << "}";
}

// A record that no parse writes by itself, to see which fields an item leaves alone.
constexpr efifb_request_record before = {0, 77, 88, 5, 99};

request now() {
  const auto& r = efifb_request;
  return {r.request_kind, r.mode_or_width, r.req_height, r.req_pixel_format, r.req_depth};
}

request parsed(const std::string& value) {
  efifb_request = before;
  // An exact-size copy: a read past the terminator shows under the address sanitizer.
  std::vector<char> text(value.begin(), value.end());
  text.push_back(0);
  parse_efifb_value(text.data());
  return now();
}

TEST(EfifbValue, Items) {
  struct row {
    std::string value;
    request want;
  };
  const row rows[] = {
      // Mode numbers: base detection, no digits give 0, malformed items are skipped.
      {"mode=0x3", {1, 3, 88, 5, 99}},
      {"mode=010", {1, 8, 88, 5, 99}},
      {"mode=7", {1, 7, 88, 5, 99}},
      {"mode=", {1, 0, 88, 5, 99}},
      {"mode=,auto", {3, 0, 88, 5, 99}},
      {"mode=abc", {0, 77, 88, 5, 99}},
      {"mode=0x", {0, 77, 88, 5, 99}},
      {"mode=4294967298", {1, 2, 88, 5, 99}},  // the low 32 bits
      {"mode=09", {0, 77, 88, 5, 99}},         // octal stops at the 9
      // Resolutions write all five fields.
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"1024x768-24", {2, 1024, 768, -1, 24}},
      {"1024x768-280", {2, 1024, 768, -1, 24}},  // the low 8 bits of the depth
      {"1024x768-rgbx", {0, 77, 88, 5, 99}},
      {"1024x768x", {0, 77, 88, 5, 99}},
      {"1024x", {0, 77, 88, 5, 99}},
      {"1024x768-", {0, 77, 88, 5, 99}},
      {"1024x768-xyz", {0, 77, 88, 5, 99}},
      {"x768", {0, 77, 88, 5, 99}},
      // Words must be whole items.
      {"auto", {3, 77, 88, 5, 99}},
      {"list", {4, 77, 88, 5, 99}},
      {"list,auto", {3, 77, 88, 5, 99}},
      {"auto,list", {4, 77, 88, 5, 99}},
      {"autox", {0, 77, 88, 5, 99}},
      {"lis", {0, 77, 88, 5, 99}},
      {"", {0, 77, 88, 5, 99}},
      {",,,", {0, 77, 88, 5, 99}},
      // Later items override; an item of kind 1 leaves the resolution fields as they were.
      {"800x600-bgr,mode=2", {1, 2, 600, 1, 0}},
      {"mode=2,junk,640x480-32", {2, 640, 480, -1, 32}},
      {"640x480,bad-item,", {2, 640, 480, -1, 0}},
      {"auto,mode=x,", {3, 77, 88, 5, 99}},
  };
  for (const auto& r : rows) EXPECT_EQ(parsed(r.value), r.want) << '"' << r.value << '"';
}

// The option parser hands the text after "efifb:" over, and only for a "video" value that
// begins with it.
TEST(EfifbValue, FromTheCommandLine) {
  fake_efi::make();
  stub_log_threshold = 7;
  struct row {
    std::string line;
    request want;
  };
  const row rows[] = {
      {"video=efifb:mode=5 quiet", {1, 5, 88, 5, 99}},
      {"video=efifb:1280x800-bgr", {2, 1280, 800, 1, 0}},
      {"video=efifb:auto video=efifb:list", {4, 77, 88, 5, 99}},
      {"video=vesafb:auto", {0, 77, 88, 5, 99}},
      {"video=efifbauto", {0, 77, 88, 5, 99}},
      {"video=\"efifb:800x600,list\"", {4, 800, 600, -1, 0}},
  };
  for (const auto& r : rows) {
    efifb_request = before;
    ASSERT_EQ(parse_stub_options(r.line.c_str()), efi::success);
    EXPECT_EQ(now(), r.want) << r.line;
  }
}

}  // namespace
