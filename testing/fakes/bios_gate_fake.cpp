/*
 * Stands in for the BIOS interrupt entry with one replaceable state object: a call is logged, its
 * teletype character collected, then the test's service edits a copy of the frame. A reset deletes
 * the state, so references from bios_fake() must be fetched again.
 */
#include "testing/fakes/bios_gate_fake.h"

#include "testing/fakes/realmode_machine_fake.h"

namespace {
bios_fake_state* state = new bios_fake_state;
}

bios_fake_state& bios_fake() { return *state; }

void bios_fake_reset() {
  delete state;
  state = new bios_fake_state;
}

void* bios_fake_memory(u16 seg, u32 off) {
  if (seg == rm_machine().ds) return rm_near(u16(off));
  return &rm_machine().phys_byte(u32(seg) * 16 + off);
}

std::vector<bios_call> bios_fake_calls(u8 vector, u32 ax) {
  std::vector<bios_call> out;
  for (auto& c : state->calls) {
    if (c.vector != vector) continue;
    if (ax > 0xFF ? reg_lo16(c.in.eax) == ax : reg_hi8(c.in.eax) == ax) out.push_back(c);
  }
  return out;
}

void invoke_bios_interrupt(u8 vector, const int_call_frame* in, int_call_frame* out) {
  if (state->log_calls) state->calls.push_back({vector, *in});
  if (vector == 0x10 && reg_hi8(in->eax) == 0x0E) state->screen.push_back(char(reg_lo8(in->eax)));
  // Built apart from both frames and stored last, so the caller may pass the same frame as in and
  // out.
  int_call_frame result = *in;
  if (state->service) state->service(vector, *in, result);
  if (out) *out = result;
}
