// The tokenizer on a writable copy of exact size: every token lies inside the copy, the walk
// always advances and ends; the small value parsers never read past their text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/runtime/cmdline.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  size_t n = text.size();
  char* copy = static_cast<char*>(std::malloc(n + 1));
  std::memcpy(copy, text.c_str(), n + 1);

  char* pos = copy;
  for (size_t steps = 0; *pos; steps++) {
    check(steps <= n);
    char *param = nullptr, *value = nullptr;
    char* next = cmdline_next_token(pos, &param, &value);
    check(next > pos && next <= copy + n);
    check(param >= copy && param <= copy + n);
    if (value) check(value > param && value <= copy + n);
    pos = next;
  }

  std::memcpy(copy, text.c_str(), n + 1);
  char* end = nullptr;
  parse_size_suffixed(copy, &end);
  check(end >= copy && end <= copy + n);
  check(skip_blanks(copy) <= copy + n);

  // list_has_item is true exactly when one comma-separated element equals the item.
  size_t cut = n ? data[0] % (n + 1) : 0;
  std::string item = text.substr(0, cut), list = text.substr(cut);
  if (item.find(',') == std::string::npos) {
    bool want = false;
    if (!list.empty()) {
      size_t start = 0;
      for (;;) {
        size_t comma = list.find(',', start);
        if (list.substr(start, comma - start) == item) want = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    check(list_has_item(list.c_str(), item.c_str()) == want);
  }
  std::free(copy);
  return 0;
}
