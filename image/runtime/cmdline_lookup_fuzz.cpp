// The whole-line lookups against a plain model: words split at bytes 0x01-0x20, the last
// name=value word gives the value, the first word equal to the name gives the position.
// The line sits in a buffer of its exact size, so any read past its NUL is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/runtime/cmdline.h"
#include "testing/fakes/fake_hw.h"

namespace {

bool blank(unsigned char c) { return c >= 1 && c <= 0x20; }

std::vector<std::pair<size_t, std::string>> words(const std::string& line) {
  std::vector<std::pair<size_t, std::string>> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) i++;
    if (i > start) out.push_back({start, line.substr(start, i - start)});
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t name_len = data[0] % 12;
  int buf_size = data[1] % 24;
  data += 2, size -= 2;
  if (name_len > size) return 0;
  std::string name(reinterpret_cast<const char*>(data), name_len);
  for (char c : name)
    if (c == 0 || blank(c)) return 0;  // names are single words
  std::string line(reinterpret_cast<const char*>(data + name_len), size - name_len);
  line = line.substr(0, line.find('\0'));
  if (line.size() > 0xF000) return 0;  // stay inside the scan window

  fake::physmem().passthrough = true;
  char* copy = static_cast<char*>(std::malloc(line.size() + 1));
  std::memcpy(copy, line.c_str(), line.size() + 1);
  u64 addr = reinterpret_cast<u64>(copy);

  int want_len = -1;
  std::string want_value;
  int want_pos = 0;
  for (const auto& [pos, w] : words(line)) {
    if (w.size() > name.size() && w.compare(0, name.size(), name) == 0 && w[name.size()] == '=') {
      want_value = w.substr(name.size() + 1);
      want_len = int(want_value.size());
    }
    if (!want_pos && w == name) want_pos = int(pos) + 1;
  }

  std::vector<char> buf(buf_size + 1, '\x7f');
  int got = cmdline_get_value_at(addr, name.c_str(), buf.data(), buf_size);
  check(got == want_len);
  check(buf[buf_size] == '\x7f');  // nothing written past the given size
  if (buf_size > 0) {
    size_t kept = want_len < 0 ? 0 : std::min<size_t>(want_value.size(), size_t(buf_size - 1));
    check(std::string(buf.data()) == want_value.substr(0, kept));
  }
  check(cmdline_has_word_at(addr, name.c_str()) == want_pos);

  std::free(copy);
  return 0;
}
