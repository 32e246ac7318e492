#pragma once
#include "image/format/types.h"

// a20_gate_open with the wraparound test given (the test's pass counts are part of the
// method; a host test passes a stand-in that answers at once).
int a20_gate_open_using(u32 (*probe)(u32 passes));

// enter_protected_mode with the A20 step given (a host test makes it fail at once).
[[noreturn]] void enter_protected_mode_with(int (*open_a20)());
