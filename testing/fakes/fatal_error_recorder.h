#pragma once
// Host stand-in for the console's fatal_error: instead of halting it throws, so a test can
// see the message and carry on.
#include <string>

struct fatal_stop {
  std::string message;
};

// Runs fn and returns the fatal_error message it stopped with, or "" when it returned.
template <typename F>
std::string fatal_message_of(F&& fn) {
  try {
    fn();
  } catch (const fatal_stop& s) {
    return s.message;
  }
  return "";
}
