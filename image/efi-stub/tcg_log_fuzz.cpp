// An event log the input describes: its first byte picks how the header event is made (the
// input's own bytes, or from a short list of algorithms, with a count and a data size the input
// may raise far past what it holds), the next two where the last entry lies, the rest are the
// log. Nothing outside the log's bytes may be read: a header event whose claims the input made
// sizes events only once tcg_log_size has taken it, with the log's last byte as its limit.
// Every size stays within the bytes it was given, and an extent is either refused or inside
// the log.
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
  if (size < 4) return 0;
  const u8 mode = data[0];
  const u16 last_pick = static_cast<u16>(data[1] | data[2] << 8);
  const u8* rest = data + 3;
  size_t left = size - 3;

  const bool raw = mode & 0x80;
  std::vector<u8> made;
  if (!raw) {
    const u8 ids[] = {0x04, 0x0B, 0x0C, 0x0D, 0x12};
    std::vector<std::pair<u16, u16>> algorithms;
    for (u8 i = 0; i < (mode & 7) && left >= 1; ++i, ++rest, --left)
      algorithms.push_back({ids[rest[0] % 5], static_cast<u16>(rest[0] >> 3)});
    made = tcg_test::spec_id_event(algorithms);
    // Claims the input raises: the number of algorithms (0x40), the data size (0x20).
    const std::pair<u8, u64> raised[] = {{0x40, tcg::spec_id::number_of_algorithms},
                                         {0x20, tcg::pcr_event::event_size}};
    for (auto [bit, field] : raised) {
      if (!(mode & bit) || left < 4) continue;
      u32 v, more;
      std::memcpy(&v, made.data() + field, 4);
      std::memcpy(&more, rest, 4);
      v += more;
      std::memcpy(made.data() + field, &v, 4);
      rest += 4;
      left -= 4;
    }
  }
  const bool own_header = !raw && !(mode & 0x60);
  made.insert(made.end(), rest, rest + left);
  if (made.empty()) return 0;
  // An exact-size copy, so any read past the log is caught.
  const std::vector<u8> log(made.begin(), made.end());
  const u64 base = reinterpret_cast<u64>(log.data()), limit = base + log.size() - 1;

  // A TCG 2 log, empty (pick 0) or with its last entry anywhere in it.
  const u64 last = last_pick ? base + (last_pick - 1u) % log.size() : 0;
  const tcg_log_extent e = tcg_log_size(base, last, tcg::log_format_tcg_2, limit);
  check(!e.plausible || (!e.beyond_limit && e.size <= log.size()));
  check(!e.plausible || !last || e.size >= last - base);

  // A header event built here without raised claims is sound; any other is used only as it
  // was taken.
  if (!own_header && !e.plausible) return 0;
  u32 claimed;
  std::memcpy(&claimed, log.data() + tcg::pcr_event::event_size, 4);
  const u64 events_at = tcg::pcr_event::event + u64{claimed};
  check(events_at <= log.size());
  const u8* id_event = log.data();

  // The events after the header event, each within what is left.
  u64 pos = events_at;
  while (pos < log.size()) {
    const u64 room = log.size() - pos;
    const u32 n = tcg2_event_size(log.data() + pos, id_event, room);
    check(n <= room);
    if (!n) break;
    check(n >= 16);  // header, count and size at least
    pos += n;
  }

  // The same bytes as a final-events table.
  if (log.size() - events_at >= tcg::final_events::events) {
    const u64 room = log.size() - events_at - tcg::final_events::events;
    check(tcg2_final_events_bytes(log.data() + events_at, id_event, room) <= room);
  }

  // The bytes as a TCG 1.2 log, its last entry where the input names.
  const u64 last12 = base + log.size() - 1 - last_pick % log.size();
  const tcg_log_extent e12 = tcg_log_size(base, last12, tcg::log_format_tcg_1_2, limit);
  check(!e12.plausible || (e12.size >= last12 - base + 32 && e12.size <= log.size()));
  return 0;
}
