#pragma once
// One `key=value` line of the report, built in a fixed buffer. Values are printable ASCII; any
// other byte and the backslash are written as \xNN, so a value never breaks the line framing.
#include "image/format/types.h"

namespace probe {

class report_line {
 public:
  static constexpr usize capacity = 8192;


  void clear() {
    len_ = 0;
    buf_[0] = 0;
    truncated_ = false;
  }
  report_line& text(const char* s);
  report_line& hex(u64 v);                       // 0x1f
  report_line& signed_hex(s64 v);                // -0x200000
  report_line& dec(u64 v);
  report_line& escaped(const u8* s, usize max);  // up to max bytes or a NUL

  const char* data() const { return buf_; }
  usize size() const { return len_; }
  bool truncated() const { return truncated_; }

 private:
  void put(char c);
  char buf_[capacity + 1] = {};
  usize len_ = 0;
  bool truncated_ = false;
};

}  // namespace probe
