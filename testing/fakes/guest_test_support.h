#pragma once
// Shared by the encrypted-guest tests: a fixture that resets the fakes and the guest state,
// termination and fatal-error capture, and stand-ins for the page-attribute changes the
// GHCB page set-up asks for.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/fakes/fatal_error_recorder.h"
#include "testing/fakes/fake_guest.h"

struct term {
  int set, code;
  bool operator==(const term&) const = default;
};
inline constexpr term no_termination{-1, -1};

// Runs fn; the reason it terminated the guest with, or no_termination when it returned.
template <typename F>
term terminated_with(F&& fn) {
  try {
    fn();
  } catch (const fake::guest_terminated& t) {
    return {int(t.set), int(t.code)};
  }
  return no_termination;
}

template <typename F>
std::string fatal_text_of(F&& fn) {
  return fatal_message_of(fn);
}

struct halted {};

// The page-attribute stand-ins: each call is recorded by name; a failed one returns -12.
std::vector<std::string> page_attr_calls();
void fail_page_attr(const std::string& name);

void reprobe_caps();

// The ranges given to the boot identity maps, in order.
std::vector<std::pair<u64, u64>>& mapped_ranges();

class guest_test : public ::testing::Test {
 protected:
  void SetUp() override;
};
