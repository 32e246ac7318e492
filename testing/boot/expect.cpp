/*
 * Turns a parsed report and a list of expectations into readable failure lines. Small builder
 * functions fill an expectation, and evaluate() judges them: it first deals with a report that
 * never began, then copies the report's own problems, then takes the expectations in turn. Memory
 * map checks walk the numbered e820_ keys up to e820_count, while the others look up a single key.
 * A failure adds a line and the loop goes on, so one call can name several faults.
 */
#include "testing/boot/expect.h"

#include <string_view>

namespace ki::boot {
namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Empty fields are kept, so callers can count them: "a,,b" gives three parts and "" gives one
// empty part. The parts point into the text behind s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

void check_e820(const report& r, std::vector<std::string>& out) {
  const std::string* count_text = r.find("e820_count");
  if (!count_text) {
    out.push_back("e820_count: missing");
    return;
  }
  const auto count = parse_number(*count_text);
  // The range is tested on the 128-bit value, which makes the later cast to int lossless.
  if (!count || *count < 1 || *count > 128) {
    out.push_back("e820_count: expected 1 to 128 entries, got " + quoted(*count_text));
    return;
  }
  bool ram_above_1m = false;
  for (int i = 0; i < static_cast<int>(*count); ++i) {
    const std::string key = "e820_" + std::to_string(i);
    const std::string* v = r.find(key);
    if (!v) {
      out.push_back(key + ": missing");
      continue;
    }
    const auto f = split(*v, ',');
    std::optional<__int128> base, len, type;
    // With any number of fields but three, the optionals stay empty and the entry is reported
    // below; f is not indexed then.
    if (f.size() == 3) base = parse_number(f[0]), len = parse_number(f[1]), type = parse_number(f[2]);
    if (!base || !len || !type || *len == 0) {
      out.push_back(key + ": expected \"base,length,type\" with a nonzero length, got " + quoted(*v));
      continue;
    }
    // The end of the range decides: 0x100000 + 0xfee0000 = 0xffe0000 passes, 0x0 + 0x9fc00 does
    // not. An end of exactly 0x100000 is not enough.
    if (*type == 1 && *base + *len > 0x100000) ram_above_1m = true;
  }
  if (!ram_above_1m) out.push_back("e820: no usable RAM (type 1) above 1 MiB");
}

}  // namespace

expectation equals(std::string key, std::string value) {
  return {check::equals, std::move(key), std::move(value)};
}
expectation at_least(std::string key, std::string value) {
  return {check::at_least, std::move(key), std::move(value)};
}
expectation at_most(std::string key, std::string value) {
  return {check::at_most, std::move(key), std::move(value)};
}
expectation multiple_of(std::string key, std::string value) {
  return {check::multiple_of, std::move(key), std::move(value)};
}
expectation e820_usable() { return {check::e820_usable, "", ""}; }
expectation e820_entry(std::string value) { return {check::e820_entry, "", std::move(value)}; }

std::vector<std::string> evaluate(const report& r, const std::vector<expectation>& expected) {
  std::vector<std::string> out;
  // Without a begin marker there are no values, so going on would only bury the cause under
  // "missing" lines.
  if (!r.begun) {
    out.push_back(r.early_failure ? "the probe kernel could not report: " + *r.early_failure
                                  : "no report from the probe kernel");
    return out;
  }
  out.insert(out.end(), r.problems.begin(), r.problems.end());
  for (const auto& e : expected) {
    if (e.kind == check::e820_usable) {
      check_e820(r, out);
      continue;
    }
    if (e.kind == check::e820_entry) {
      const std::string* count_text = r.find("e820_count");
      const auto count = count_text ? parse_number(*count_text) : std::nullopt;
      bool found = false;
      // A missing or unreadable count skips the loop and leaves found false. The cap of 128 bounds
      // the work when the count is huge.
      for (int i = 0; count && i < *count && i < 128 && !found; ++i) {
        const std::string* v = r.find("e820_" + std::to_string(i));
        found = v && *v == e.arg;
      }
      if (!found) out.push_back("e820: no entry " + quoted(e.arg));
      continue;
    }
    const std::string* v = r.find(e.key);
    if (!v) {
      out.push_back(e.key + ": missing");
      continue;
    }
    if (e.kind == check::equals) {
      if (*v != e.arg) out.push_back(e.key + ": expected " + quoted(e.arg) + ", got " + quoted(*v));
      continue;
    }
    const auto have = parse_number(*v), want = parse_number(e.arg);
    // This must come before the remainder below, which would otherwise divide by zero.
    if (!want || *want <= 0) {
      out.push_back(e.key + ": bad expectation " + quoted(e.arg));
    } else if (!have) {
      out.push_back(e.key + ": expected a number, got " + quoted(*v));
    } else if (e.kind == check::at_least && *have < *want) {
      out.push_back(e.key + ": expected at least " + e.arg + ", got " + *v);
    } else if (e.kind == check::at_most && *have > *want) {
      out.push_back(e.key + ": expected at most " + e.arg + ", got " + *v);
    } else if (e.kind == check::multiple_of && *have % *want != 0) {
      // 0x1100000 against 0x200000 leaves 0x100000 and fails; a value of 0 passes.
      out.push_back(e.key + ": expected a multiple of " + e.arg + ", got " + *v);
    }
  }
  return out;
}

}  // namespace ki::boot
