// Differential fuzzing of the stub's formatter against the host's snprintf, on the directives
// both define the same way: flags, width, precision and qualifiers over d i u o x X c s.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/efi-stub/printf.h"

namespace {

struct input {
  const unsigned char* p;
  size_t n;
  unsigned char byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  unsigned long long word() {
    unsigned long long v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
};

// The value a conversion formats once its qualifier has cut the argument down.
unsigned long long as_formatted(const char* qual, unsigned long long value) {
  if (!std::strcmp(qual, "hh")) return static_cast<unsigned char>(value);
  if (!std::strcmp(qual, "h")) return static_cast<unsigned short>(value);
  if (!*qual) return static_cast<unsigned>(value);
  return value;
}

// Hosts differ from the stub here on purpose: "%#x" of 0 gives "0x0" in the stub, also when
// an "h" or "hh" qualifier is what makes the value 0.
bool host_differs(char conv, bool alt, unsigned long long formatted) {
  return alt && (conv == 'x' || conv == 'X') && formatted == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  input in{data, size};
  static const char convs[] = "diuoxXcs%";
  static const char* const quals[] = {"", "h", "hh", "l", "ll"};
  std::string f = "<";
  const char* qual = "";
  const char conv = convs[in.byte() % 9];
  const unsigned flags = in.byte();
  bool alt = false;
  if (conv != '%') {
    f += '%';
    if (flags & 1) f += '-';
    if (flags & 2) f += '+';
    if (flags & 4) f += ' ';
    if ((flags & 8) && conv != 'c' && conv != 's') {
      f += '#';
      alt = conv != 'd' && conv != 'i' && conv != 'u';
    }
    if ((flags & 16) && conv != 'c' && conv != 's') f += '0';
    if (flags & 32) f += std::to_string(in.byte() % 40);
    if (flags & 64) f += "." + std::to_string(in.byte() % 30);
    if (conv != 'c' && conv != 's') qual = quals[in.byte() % 5];
    f += qual;
  }
  f += conv == '%' ? "%%" : std::string(1, conv);
  f += ">";
  const size_t bufsize = in.byte() % 64;
  const unsigned long long value = in.word();
  std::string text(reinterpret_cast<const char*>(in.p), in.n);
  text = text.substr(0, text.find('\0'));

  char mine[80], host[80];
  std::memset(mine, 0x55, sizeof mine);
  std::memset(host, 0x55, sizeof host);
  int a, b;
  if (conv == 's') {
    a = stub::snprintf(mine, bufsize, f.c_str(), text.c_str());
    b = std::snprintf(host, bufsize, f.c_str(), text.c_str());
  } else if (conv == 'c' || f.find('l') == std::string::npos) {
    if (host_differs(conv, alt, as_formatted(qual, value))) return 0;
    a = stub::snprintf(mine, bufsize, f.c_str(), static_cast<int>(value));
    b = std::snprintf(host, bufsize, f.c_str(), static_cast<int>(value));
  } else {
    if (host_differs(conv, alt, as_formatted(qual, value))) return 0;
    a = stub::snprintf(mine, bufsize, f.c_str(), value);
    b = std::snprintf(host, bufsize, f.c_str(), value);
  }
  if (a != b || std::memcmp(mine, host, sizeof mine) != 0) {
    std::fprintf(stderr, "format %s, size %zu: stub %d \"%.*s\", host %d \"%.*s\"\n", f.c_str(),
                 bufsize, a, static_cast<int>(bufsize), mine, b, static_cast<int>(bufsize), host);
    std::abort();
  }
  return 0;
}
