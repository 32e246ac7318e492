#pragma once
// A scenario's conversation with QEMU's human monitor while the machine runs: each step
// waits for a text on the serial line, may check what the text screen shows, then sends
// its commands (keys, for a menu that waits for the user).
#include <atomic>
#include <string>
#include <vector>

#include "testing/boot/scenarios.h"

namespace ki::boot {

// Runs the steps against the monitor socket; the failures it saw, empty when every step
// was met. Gives up at `deadline_s` seconds or once `machine_gone` is set.
std::vector<std::string> run_monitor_script(const std::vector<monitor_step>& steps,
                                            const std::string& socket_path,
                                            const std::string& serial_path, int deadline_s,
                                            const std::atomic<bool>& machine_gone);

// The characters of the 80-column text screen in an "xp /Nhx" dump (one row per line).
std::string text_screen_from_dump(const std::string& dump);

}  // namespace ki::boot
