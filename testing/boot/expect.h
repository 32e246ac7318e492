#pragma once
// What a scenario requires of the probe kernel's report.
#include <string>
#include <vector>

#include "testing/boot/report.h"

namespace ki::boot {

enum class check {
  equals,         // the value, character for character
  at_least,       // a number no smaller than arg
  at_most,        // a number no larger than arg
  multiple_of,    // a number divisible by arg
  e820_usable,    // e820_count entries "base,length,type", some RAM above 1 MiB (key unused)
  e820_entry,     // one of the e820_count entries is arg, wherever the firmware put it (key unused)
};

struct expectation {
  check kind;
  std::string key;
  std::string arg;
};

expectation equals(std::string key, std::string value);
expectation at_least(std::string key, std::string value);
expectation at_most(std::string key, std::string value);
expectation multiple_of(std::string key, std::string value);
expectation e820_usable();
expectation e820_entry(std::string value);

// Every failed expectation and every problem of the report itself, as readable lines; empty
// when the report satisfies them all.
std::vector<std::string> evaluate(const report& r, const std::vector<expectation>& expected);

}  // namespace ki::boot
