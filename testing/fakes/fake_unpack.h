#pragma once
// A host stand-in for the kernel unpacker as the EFI stub calls it: it records where it was
// asked to unpack and answers as scripted, calling the error callback for a failure.
#include <string>

#include "image/format/types.h"

namespace fake_unpack {
struct state {
  int calls = 0;
  u64 destination = 0, virt_addr = 0;
  s64 entry = 0x1000;            // the answer on success
  std::string fail_with;         // non-empty: report this through the callback, answer -1
};
state& get();
void reset();
}  // namespace fake_unpack

// What boot_random_u64 answers.
extern u64 fake_boot_random_value;
