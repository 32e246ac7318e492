#pragma once
// A fake of the vendor protocol that hands over all device properties as one blob, on the
// fake firmware in its width. Its reader answers as such firmware does (the blob's size, and
// EFI_BUFFER_TOO_SMALL for a missing or short buffer) unless a test scripts the answers.
#include <deque>
#include <functional>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_props {

// An answer given instead of the reader's work: the status, and the size written back.
struct answer {
  efi_status status;
  u32 size;
};

struct read_call {
  bool buffer_given;
  u32 size_in;
};

struct protocol {
  u64 record = 0;
  std::vector<u8> blob;
  std::deque<answer> scripted;  // consumed one per call
  // Runs before each call's work (a test grows the blob between calls).
  std::function<void(protocol&, int call)> before_read;
  std::vector<read_call> calls;
};

// Installs the protocol, of this version, on a new handle; it lives until the next install.
protocol& install(fake_efi::firmware& f, u64 version = 0x10000);

}  // namespace fake_props
