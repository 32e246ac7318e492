#pragma once
// A fake EFI_RNG_PROTOCOL on the fake firmware: records each GetRNG call and answers as the
// test says (by default every byte asked for, from a counter).
#include <functional>
#include <memory>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_efi {

enum class rng_algorithm { default_one, raw, other };

struct rng_call {
  rng_algorithm algorithm;
  u64 size;
  u8* buffer;
};

struct fake_rng {
  u64 record = 0;
  std::vector<rng_call> calls;
  // Fills the buffer and gives the status; unset: bytes 1, 2, 3, ... of a running count.
  std::function<efi_status(const rng_call&)> answer;
  u8 next_byte = 1;
};

// Installs the protocol on a handle of its own; the state lives as long as the firmware uses it.
std::shared_ptr<fake_rng> install_rng(firmware& f);

}  // namespace fake_efi
