#pragma once
// The probe kernel's report as read back from the serial log: the `key=value` lines between
// "probe-report-begin" and "probe-report-end". Lines outside the frame (firmware, loader and
// image messages) are ignored.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ki::boot {

struct report {
  bool begun = false;
  bool ended = false;
  std::vector<std::pair<std::string, std::string>> lines;  // in the order printed
  std::map<std::string, std::string> values;
  std::vector<std::string> problems;  // malformed or repeated lines inside the frame
  std::optional<std::string> early_failure;  // a line the kernel prints when it cannot report

  const std::string* find(const std::string& key) const;
};

report parse_report(std::string_view serial_log);

// 0x-prefixed hex or decimal, optionally negative; nothing else.
std::optional<__int128> parse_number(std::string_view text);

}  // namespace ki::boot
