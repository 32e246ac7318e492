#pragma once
// Fake events, timers and console input on the fake firmware: CreateEvent, SetTimer,
// WaitForEvent, CloseEvent and Stall as boot services, and the system table's ConIn with its
// WaitForKey event and ReadKeyStroke. Nothing waits: WaitForEvent answers at once with the key
// or the timer, as the test says.
#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_efi {

struct fake_console_input {
  static constexpr u64 wait_for_key_event = 0x4B45;
  efi_status create_status = efi::success;
  efi_status set_timer_status = efi::success;
  efi_status wait_status = efi::success;
  efi_status read_key_status = efi::success;
  bool key_pressed = false;  // WaitForEvent signals the key, else the timer

  // What the stub asked for, in order, e.g. "CreateEvent 0x80000000 0", "SetTimer 2 100",
  // "WaitForEvent 0x4b45 0x7001", "ReadKeyStroke", "CloseEvent 0x7001", "Stall 10000000".
  std::vector<std::string> calls;
  u64 next_event = 0x7001;
};

std::shared_ptr<fake_console_input> install_console_input(firmware& f);

}  // namespace fake_efi
