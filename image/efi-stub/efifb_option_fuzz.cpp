// Graphics requests of any bytes: the parse reads nothing past the terminator, leaves a known
// kind, and a whole value acts as its comma-separated items applied one after another (no item
// reaches into the next).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/efi-stub/efifb_option.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const efifb_request_record& a, const efifb_request_record& b) {
  return a.request_kind == b.request_kind && a.mode_or_width == b.mode_or_width &&
         a.req_height == b.req_height && a.req_pixel_format == b.req_pixel_format &&
         a.req_depth == b.req_depth;
}

void parse_exact(const std::string& s) {
  std::vector<char> text(s.begin(), s.end());
  text.push_back(0);
  parse_efifb_value(text.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const efifb_request_record start = {0, 0x1111, 0x2222, 3, 0x44};

  efifb_request = start;
  parse_exact(value);
  const efifb_request_record whole = efifb_request;
  check(whole.request_kind <= efifb::list);
  if (whole.request_kind == efifb::resolution)
    check(whole.req_pixel_format >= efifb::any_format && whole.req_pixel_format <= 1);

  efifb_request = start;
  size_t from = 0;
  for (;;) {
    const size_t comma = value.find(',', from);
    const std::string item = value.substr(from, comma == std::string::npos ? comma : comma - from);
    const efifb_request_record prior = efifb_request;
    parse_exact(item);
    const efifb_request_record& now = efifb_request;
    // Each kind comes only from the item that names it.
    if (!same(now, prior)) {
      switch (now.request_kind) {
        case efifb::mode_number: check(item.rfind("mode=", 0) == 0); break;
        case efifb::resolution: check(item[0] >= '0' && item[0] <= '9'); break;
        case efifb::largest: check(item == "auto"); break;
        case efifb::list: check(item == "list"); break;
        default: check(false);
      }
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  check(same(efifb_request, whole));
  return 0;
}
