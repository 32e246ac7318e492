#include "image/efi-stub/tcg_log.h"

namespace {

// Log fields lie at any byte offset.
template <typename T>
T load(const u8* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

const u8* bytes(const void* p) { return static_cast<const u8*>(p); }
const u8* bytes(u64 address) { return reinterpret_cast<const u8*>(address); }

// Whether `id_event` is a header event whose algorithm list lies inside its own data, and its
// algorithm count.
bool spec_id_algorithms(const u8* id_event, u32* count) {
  using namespace tcg;
  if (load<u32>(id_event + pcr_event::pcr_index) != 0 ||
      load<u32>(id_event + pcr_event::event_type) != ev_no_action)
    return false;
  for (u64 i = 0; i < pcr_event::digest_size; ++i)
    if (id_event[pcr_event::digest + i] != 0) return false;
  // The list is read only where the event says it has data.
  const u64 end = pcr_event::event + u64{load<u32>(id_event + pcr_event::event_size)};
  if (end < spec_id::algorithms) return false;
  for (u64 i = 0; i < spec_id::signature_size; ++i)
    if (id_event[spec_id::signature + i] != static_cast<u8>(spec_id::signature_text[i])) return false;
  const u32 n = load<u32>(id_event + spec_id::number_of_algorithms);
  if (n == 0 || u64{n} * 4 > end - spec_id::algorithms) return false;
  *count = n;
  return true;
}

// The digest size the header event lists for `id` (first match), or -1.
long digest_size(const u8* id_event, u32 count, u16 id) {
  for (u32 i = 0; i < count; ++i) {
    const u8* pair = id_event + tcg::spec_id::algorithms + u64{i} * 4;
    if (load<u16>(pair) == id) return load<u16>(pair + 2);
  }
  return -1;
}

// Bytes from `at` that may be read: at most `bound`, and none past `limit`.
u64 room_at(u64 at, u64 bound, u64 limit) {
  if (at > limit) return 0;
  const u64 reach = limit - at;
  return reach < bound ? reach + 1 : bound;
}

// Whether the header event at `log` lies inside `room` bytes with its algorithm list inside its
// own data. *short_of_room: it did not, for want of room.
bool header_fits(const u8* log, u64 room, bool* short_of_room) {
  using namespace tcg;
  *short_of_room = true;
  if (room < pcr_event::event) return false;
  const u64 end = pcr_event::event + u64{load<u32>(log + pcr_event::event_size)};
  if (end > room) return false;
  *short_of_room = false;
  if (end < spec_id::algorithms) return false;
  return u64{load<u32>(log + spec_id::number_of_algorithms)} * 4 <= end - spec_id::algorithms;
}

struct sized {
  u32 size;
  bool short_of_room;  // 0 because the event did not fit in the room, not because it is unknown
};

sized event2_size(const u8* event, const u8* id_event, u64 room) {
  using namespace tcg;
  u32 algorithms;
  if (!spec_id_algorithms(id_event, &algorithms)) return {0, false};
  if (room > max_log_bytes) room = max_log_bytes;
  if (room < pcr_event2::digests) return {0, true};
  const u32 count = load<u32>(event + pcr_event2::digest_count);
  if (count != algorithms) return {0, false};
  u64 pos = pcr_event2::digests;
  for (u32 i = 0; i < count; ++i) {
    if (room - pos < 2) return {0, true};
    const long size = digest_size(id_event, algorithms, load<u16>(event + pos));
    if (size < 0) return {0, false};
    pos += 2 + static_cast<u64>(size);
    if (pos > room) return {0, true};
  }
  if (room - pos < 4) return {0, true};
  const u32 event_size = load<u32>(event + pos);
  if (event_size == 0 && load<u32>(event + pcr_event2::event_type) == 0) return {0, false};
  // An event reaching past what the caller can vouch for has no size one could copy.
  const u64 end = pos + 4 + event_size;
  if (end > room) return {0, true};
  return {static_cast<u32>(end), false};
}

}  // namespace

u32 tcg2_event_size(const void* event, const void* id_event, u64 room) {
  return event2_size(bytes(event), bytes(id_event), room).size;
}

tcg_log_extent tcg_log_size(u64 location, u64 last_entry, u32 format, u64 limit) {
  using namespace tcg;
  const tcg_log_extent implausible = {false, 0}, beyond = {false, 0, true};
  if (location > limit || last_entry > limit) return beyond;
  bool short_of_room;
  if (last_entry == 0) {
    if (format != log_format_tcg_2) return {true, 0};
    // Nothing is copied, but the header event still sizes the final events: without a last
    // entry to end before, it gets the bound of every log.
    const u64 room = room_at(location, max_log_bytes, limit);
    if (header_fits(bytes(location), room, &short_of_room)) return {true, 0};
    return short_of_room && room < max_log_bytes ? beyond : implausible;
  }
  // The last entry lies in the log, and not so far into it that no real log would reach it.
  if (last_entry < location || last_entry - location > max_log_bytes) return implausible;
  const u64 start = last_entry - location;
  if (format == log_format_tcg_2) {
    // Every size is read through the header event, its own included: it must hold together
    // before the last entry, or a count it claims walks far past the log.
    if (!header_fits(bytes(location), start, &short_of_room)) return implausible;
    const u64 cap = max_log_bytes - start, room = room_at(last_entry, cap, limit);
    const sized last = event2_size(bytes(last_entry), bytes(location), room);
    // Cut short by the limit, the event may reach where the stub cannot go.
    if (last.short_of_room && room < cap) return beyond;
    // An undeterminable last event is left out: the copy ends where it starts.
    return {true, start + last.size};
  }
  if (room_at(last_entry, pcr_event::event, limit) < pcr_event::event) return beyond;
  const u64 size = start + pcr_event::event + load<u32>(bytes(last_entry) + pcr_event::event_size);
  if (size > max_log_bytes) return implausible;
  if (size - 1 > limit - location) return beyond;
  return {true, size};
}

u32 tcg2_final_events_bytes(const void* table_ptr, const void* id_event, u64 room) {
  using namespace tcg;
  if (room > max_log_bytes) room = max_log_bytes;
  const u8* table = bytes(table_ptr);
  s32 n = static_cast<s32>(load<u64>(table + final_events::number_of_events));
  const u8* events = table + final_events::events;
  // The firmware's count alone would walk as far as it says: the total is bounded too.
  u64 total = 0;
  for (; n > 0; --n) {
    const u32 size = tcg2_event_size(events + total, id_event, room - total);
    if (size == 0) break;
    total += size;
  }
  return static_cast<u32>(total);
}

const tagged_event_entry tagged_event_table[tagged_event_count] = {
    {9, 0x8F3B22EC, 13, "Zevol initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

u32 tcg2_tagged_event_size(u32 index) {
  return sizeof(tcg2_tagged_event) + tagged_event_table[index].event_text_len;
}

void tcg2_fill_tagged_event(void* out, u32 index) {
  const tagged_event_entry& e = tagged_event_table[index];
  const tcg2_tagged_event record = {
      .size = tcg2_tagged_event_size(index),
      .header_size = tcg2_event_header_size,
      .header_version = 1,
      .pcr_index = e.event_pcr,
      .event_type = tcg::ev_event_tag,
      .tagged_event_id = e.event_tag_id,
      .tagged_event_data_size = e.event_text_len,
  };
  u8* p = static_cast<u8*>(out);
  __builtin_memcpy(p, &record, sizeof record);
  __builtin_memcpy(p + sizeof record, e.event_text, e.event_text_len);
}
