#pragma once
// A scripted BIOS behind invoke_bios_interrupt: every call is logged, teletype output is
// collected as screen text, and a test-supplied service answers (by default nothing
// answers and the carry stays set, as for a missing service).
#include <functional>
#include <string>
#include <vector>

#include "image/realmode/realmode.h"

struct bios_call {
  u8 vector;
  int_call_frame in;
};

// `out` starts as a copy of `in`; the service changes what the BIOS would.
using bios_service = std::function<void(u8 vector, const int_call_frame& in, int_call_frame& out)>;

struct bios_fake_state {
  std::vector<bios_call> calls;
  bool log_calls = true;  // off for a test that makes millions of calls
  std::string screen;
  bios_service service;
};

bios_fake_state& bios_fake();
void bios_fake_reset();
// The bytes a service reads or writes through a segment:offset pair of the frame.
void* bios_fake_memory(u16 seg, u32 off);
// Calls with this vector and AH (or full AX when `ax` is above 0xFF).
std::vector<bios_call> bios_fake_calls(u8 vector, u32 ax);
inline void bios_succeed(int_call_frame& out) { out.eflags &= ~eflags_carry; }
