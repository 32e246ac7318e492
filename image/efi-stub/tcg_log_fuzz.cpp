// An event log the input describes: its first byte picks how the header event is made (from a
// short list of algorithms, or the input's own bytes), the rest are events. Walking the log and
// a final-events table over the same bytes never reads outside them, every size stays within
// the bytes it was given, and a TCG 1.2 extent is either refused or bounded.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/efi-stub/tcg_log.h"
#include "testing/fakes/tcg_log_builder.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2) return 0;
  const u8 mode = data[0];
  const u8* rest = data + 1;
  size_t left = size - 1;

  std::vector<u8> id_event;
  if (mode & 0x80) {
    // Raw header-event bytes: the stub vouches for the header and the data the event claims.
    if (left < 32) return 0;
    u32 claimed;
    std::memcpy(&claimed, rest + tcg::pcr_event::event_size, 4);
    if (claimed > left - 32) return 0;
    id_event.assign(rest, rest + 32 + claimed);
    rest += id_event.size();
    left -= id_event.size();
  } else {
    const u8 ids[] = {0x04, 0x0B, 0x0C, 0x0D, 0x12};
    std::vector<std::pair<u16, u16>> algorithms;
    for (u8 i = 0; i < (mode & 7) && left >= 1; ++i, ++rest, --left)
      algorithms.push_back({ids[rest[0] % 5], static_cast<u16>(rest[0] >> 3)});
    id_event = tcg_test::spec_id_event(algorithms);
  }
  // Exact-size copies, so any read past them is caught.
  std::vector<u8> events(rest, rest + left);

  // The log's events after the header event, each within what is left.
  u64 pos = 0;
  while (pos < events.size()) {
    const u64 room = events.size() - pos;
    const u32 n = tcg2_event_size(events.data() + pos, id_event.data(), room);
    check(n <= room);
    if (!n) break;
    check(n >= 16);  // header, count and size at least
    pos += n;
  }

  // The same bytes as a final-events table.
  if (events.size() >= tcg::final_events::events) {
    const u64 room = events.size() - tcg::final_events::events;
    check(tcg2_final_events_bytes(events.data(), id_event.data(), room) <= room);
  }

  // A TCG 1.2 log whose last entry starts at an offset the input names.
  if (events.size() >= 33) {
    const u64 last = events[0] % (events.size() - 32);
    const u64 base = reinterpret_cast<u64>(events.data());
    const tcg_log_extent e = tcg_log_size(base, base + last, tcg::log_format_tcg_1_2);
    check(!e.plausible || (e.size >= last + 32 && e.size <= tcg::max_log_bytes));
  }
  return 0;
}
