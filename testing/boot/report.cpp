/*
 * Turns a serial log into a report and converts single values to numbers. parse_report() walks the
 * log line by line, either outside or inside the frame, and notes damage in problems instead of
 * stopping. Values stay text until a caller passes one to parse_number().
 */
#include "testing/boot/report.h"

namespace ki::boot {
namespace {

constexpr std::string_view begin_line = "probe-report-begin";
constexpr std::string_view end_line = "probe-report-end";
constexpr std::string_view early_prefix = "probe-early-failure:";

std::string_view trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The pointer refers into values, so it must not outlive the report. Null means an absent key,
// unlike a key with an empty value.
const std::string* report::find(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

report parse_report(std::string_view log) {
  report r;
  bool inside = false;
  while (!log.empty()) {
    const auto nl = log.find('\n');
    std::string_view line = trim_line_end(log.substr(0, nl));
    // A last line without a newline is still handled; log then becomes empty and the loop ends.
    log = nl == std::string_view::npos ? std::string_view{} : log.substr(nl + 1);
    // Firmware output may share the line the kernel starts on; the markers still count.
    if (!inside) {
      const auto at = line.find(begin_line);
      // The marker must finish the line: "booting probe-report-begin" opens the frame,
      // "probe-report-begin x" does not.
      if (at != std::string_view::npos && line.substr(at) == begin_line) {
        if (r.begun) r.problems.push_back("report begins twice");
        r.begun = inside = true;
        continue;
      }
      const auto early = line.find(early_prefix);
      if (early != std::string_view::npos) r.early_failure = std::string(line.substr(early));
      continue;
    }
    if (line == end_line) {
      r.ended = true;
      inside = false;
      continue;
    }
    // Only the first '=' separates, so a value such as a kernel command line may hold more of
    // them.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      r.problems.push_back("malformed report line: \"" + std::string(line) + "\"");
      continue;
    }
    std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
    // The first value wins over a repeat. emplace copies both strings here, which leaves them free
    // to be moved into lines below.
    if (!r.values.emplace(key, value).second) {
      r.problems.push_back("key " + key + " reported twice");
      continue;
    }
    r.lines.emplace_back(std::move(key), std::move(value));
  }
  if (r.begun && !r.ended) r.problems.push_back("report not ended (\"probe-report-end\" missing)");
  return r;
}

std::optional<__int128> parse_number(std::string_view t) {
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  unsigned base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  // Twenty hex digits need 80 bits, so v cannot overflow. A bare "0x" kept base 10 above and is
  // refused at the 'x'.
  if (t.empty() || t.size() > 20) return std::nullopt;
  __int128 v = 0;
  for (char c : t) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    v = v * base + d;
  }
  return negative ? -v : v;
}

}  // namespace ki::boot
