/*
 * Checks the sizes computed for TCG events, whole logs and final-events tables, and the bytes of
 * the tagged-event records, on vectors built in memory. A 69-byte header event and a 77-byte event
 * are shared at namespace scope; tests copy them, patch a field or append to them, and compare the
 * size that comes back. The log tests work with integer addresses, so they point into vectors that
 * stay alive and place the limit relative to a log's bytes. Malformed input must come out as size
 * 0, a shorter sum or a refused extent, not as a read outside the vectors.
 */
#include "image/efi-stub/tcg_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/fakes/tcg_log_builder.h"

namespace {

using tcg_test::bytes;
using tcg_test::digest;
using tcg_test::event2;
using tcg_test::spec_id_event;

// The shared header event lists the first two; sm3 is left out of it, so an event with an sm3
// digest has no size there.
constexpr u16 sha1 = 0x0004, sha256 = 0x000B, sm3 = 0x0012;

// 69 bytes: the 32-byte event header, 28 bytes of data up to the pairs, two 4-byte pairs and one
// closing byte. Events in the logs below therefore start at offset 69.
const std::vector<u8> id_event = spec_id_event({{sha1, 20}, {sha256, 32}});
const std::vector<u8> plain = event2(9, 6, {digest(sha1, 20), digest(sha256, 32)}, bytes("hello"));
// 12 header bytes, 2 + 20 and 2 + 32 digest bytes, the size word and 5 data bytes.
constexpr u32 plain_size = 12 + 22 + 34 + 4 + 5;

// The room passed is exactly the event's length, so a row with a nonzero size also shows that an
// event filling its room is accepted.
TEST(TcgEventSize, Rows) {
  struct row {
    const char* what;
    std::vector<u8> id_event, event;
    u32 size;
  };
  std::vector<u8> no_algorithms = spec_id_event({});
  std::vector<u8> zero_pcr_digest = id_event;
  // One nonzero byte inside the 20-byte digest is enough: a header event's digest has to be zero
  // throughout.
  zero_pcr_digest[tcg::pcr_event::digest + 7] = 1;
  std::vector<u8> list_past_data = id_event;
  // The event claims less data than its two pairs take.
  const u32 short_data = 0x3C - 0x20 + 4;
  // The pairs start 28 bytes into the data, so two of them need 36 bytes; a claim of 32 covers
  // only the first, though the bytes of the second are present.
  std::memcpy(list_past_data.data() + tcg::pcr_event::event_size, &short_data, 4);
  std::vector<u8> wrong_type = id_event;
  // The low byte of the little-endian type goes from 3, the no-action type, to 4.
  wrong_type[tcg::pcr_event::event_type] = 4;
  // The two rows without data differ only in their type: type 0 gives 0, type 3 gives 72. With the
  // algorithm listed twice, both digests count 32 bytes, for 85 in total; taking 20 from the
  // second pair would look for the size word in the wrong place.
  const std::vector<row> rows = {
      {"two digests, as the header event lists them", id_event, plain, plain_size},
      {"digests in the other order", id_event, event2(0, 1, {digest(sha256, 32), digest(sha1, 20)}, {}), 12 + 34 + 22 + 4},
      {"an algorithm the header event does not list", id_event,
       event2(9, 6, {digest(sha1, 20), digest(sm3, 32)}, bytes("x")), 0},
      {"fewer digests than the log's algorithms", id_event, event2(9, 6, {digest(sha256, 32)}, bytes("x")), 0},
      {"no data and type 0: no event", id_event, event2(0, 0, {digest(sha1, 20), digest(sha256, 32)}, {}), 0},
      {"no data but a type", id_event, event2(0, 3, {digest(sha1, 20), digest(sha256, 32)}, {}), 12 + 22 + 34 + 4},
      {"a header event with no algorithms", no_algorithms, event2(0, 1, {}, bytes("x")), 0},
      {"a header event with a digest", zero_pcr_digest, plain, 0},
      {"a header event of another type", wrong_type, plain, 0},
      {"an algorithm list past the header event's data", list_past_data, plain, 0},
      {"an algorithm listed twice: the first pair counts", spec_id_event({{sha256, 32}, {sha256, 20}}),
       event2(9, 6, {digest(sha256, 32), digest(sha256, 32)}, bytes("x")), 12 + 34 + 34 + 4 + 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tcg2_event_size(r.event.data(), r.id_event.data(), r.event.size()), r.size) << r.what;
  }
}

TEST(TcgEventSize, EverySignatureByteCounts) {
  for (u64 i = 0; i < tcg::spec_id::signature_size; ++i) {
    std::vector<u8> bad = id_event;
    // Flipping one bit changes the byte whatever it holds: 'S' turns into 's', a space into NUL
    // and the closing NUL into a space. The NUL is thus part of the comparison too.
    bad[tcg::spec_id::signature + i] ^= 0x20;
    EXPECT_EQ(tcg2_event_size(plain.data(), bad.data(), plain.size()), 0u) << "byte " << i;
  }
}

TEST(TcgEventSize, NeverPastTheRoom) {
  // Cut anywhere short of its end, the event has no size; an unaligned start changes nothing.
  for (u64 room = 0; room < plain.size(); ++room)
    EXPECT_EQ(tcg2_event_size(plain.data(), id_event.data(), room), 0u) << "room " << room;
  // The odd byte in front shifts the event's 32-bit fields to other alignments, so they must be
  // readable from any address.
  std::vector<u8> shifted(1, 0xEE);
  shifted.insert(shifted.end(), plain.begin(), plain.end());
  EXPECT_EQ(tcg2_event_size(shifted.data() + 1, id_event.data(), plain.size()), plain_size);
  // An event size near 4 GiB neither wraps nor passes.
  std::vector<u8> huge = plain;
  const u32 all = 0xFFFFFFFF;
  // The size word sits at 77 - 5 - 4 = 68. Added in 32 bits, 72 + 0xFFFFFFFF would wrap to 71 and
  // look like a small event; the sum has to be wider to exceed the default room.
  std::memcpy(huge.data() + plain_size - 5 - 4, &all, 4);
  EXPECT_EQ(tcg2_event_size(huge.data(), id_event.data()), 0u);
}

// A TCG 2 log: the header event, then events.
std::vector<u8> log_of(const std::vector<std::vector<u8>>& events) {
  std::vector<u8> log = id_event;
  for (const auto& e : events) log.insert(log.end(), e.begin(), e.end());
  return log;
}

// The result points into the vector's own buffer, so the vector must outlive its use and must not
// grow after the call.
u64 at(const std::vector<u8>& v, u64 offset = 0) { return reinterpret_cast<u64>(v.data()) + offset; }

TEST(TcgLogSize, Rows) {
  const auto unknown = event2(9, 6, {digest(sha1, 20), digest(sm3, 32)}, bytes("x"));
  const std::vector<u8> log2 = log_of({plain, plain});
  // The last event cannot be sized, so the extent stops where it starts, at 69 + 77 = 146 bytes.
  const std::vector<u8> log2_bad_last = log_of({plain, unknown});
  // TCG 1.2: two events with 3 and 7 data bytes.
  std::vector<u8> log12 = tcg_test::pcr_event(0, 8, bytes("abc"));
  const auto second = tcg_test::pcr_event(4, 5, bytes("defghij"));
  log12.insert(log12.end(), second.begin(), second.end());
  std::vector<u8> log12_huge = log12;
  const u32 big = 0xFFFFFF00;
  // The second event starts at 35, after 32 header bytes and 3 of data. Its claimed size puts the
  // end of the log near 4 GiB, far over the 16 MiB bound.
  std::memcpy(log12_huge.data() + 35 + tcg::pcr_event::event_size, &big, 4);

  const u64 spec_size = id_event.size();
  // Returns a copy of the header event with one 32-bit field overwritten and the given bytes
  // appended. The appended event starts at 69 whatever size the header now claims.
  auto header_with = [&](u64 offset, u32 value, const std::vector<u8>& after) {
    std::vector<u8> log = id_event;
    std::memcpy(log.data() + offset, &value, 4);
    log.insert(log.end(), after.begin(), after.end());
    return log;
  };
  const u64 event_size_at = tcg::pcr_event::event_size;
  // The header event claims 0x100000 algorithms and the data to list them, in a 121-byte log
  // whose last event has as many digests, of an algorithm the first pairs do not name.
  const u32 many = 0x100000;
  auto many_digests = event2(9, 6, {digest(sm3, 32)}, bytes("xy"));
  // Only one digest is really there. The raised count matches the header event's, so comparing the
  // two counts would not expose the log.
  std::memcpy(many_digests.data() + tcg::pcr_event2::digest_count, &many, 4);
  std::vector<u8> many_algorithms = header_with(tcg::spec_id::number_of_algorithms, many, many_digests);
  // This comes to 4194333 bytes, which is below max_log_bytes: the log must be refused because its
  // header event runs past the last entry, not because of the general bound.
  const u32 many_data = 16 + 4 + 4 + 4 + 4 * many + 1;
  std::memcpy(many_algorithms.data() + event_size_at, &many_data, 4);
  const std::vector<u8> header_into_event =
      header_with(event_size_at, static_cast<u32>(spec_size - 32 + 1), plain);
  // Room for the count and one pair, where two are listed.
  const std::vector<u8> list_past_data = header_with(event_size_at, 0x3C - 0x20 + 4, plain);
  // Just the 32-byte event header with a data size of 0. It ends exactly where the last entry
  // starts, so the missing signature and count are the only grounds for refusing it.
  std::vector<u8> no_count(id_event.begin(), id_event.begin() + 32);
  std::memset(no_count.data() + event_size_at, 0, 4);
  no_count.insert(no_count.end(), plain.begin(), plain.end());
  // One past the last byte. The limit is the last address that may be touched, so end - 1 admits
  // the whole log and end - 2 cuts off one byte.
  const u64 log2_end = at(log2, log2.size()), log12_end = at(log12, log12.size());

  struct row {
    const char* what;
    u64 location, last;
    u32 format;
    tcg_log_extent extent;
    u64 limit = ~0ull;
  };
  // Both carry size 0; the flag alone tells a log that makes no sense from one that lies out of
  // reach.
  const tcg_log_extent implausible = {false, 0}, beyond = {false, 0, true};
  // A last entry of 0 means a log without events: its size is 0, yet its header event is still
  // checked. A last entry equal to the location is refused, as the header event ends at 69, behind
  // that entry. The row at 0x1000 has no memory of its own, so the distance between the addresses
  // must decide it before anything is read.
  const std::vector<row> rows = {
      {"TCG 2: to the end of the last event", at(log2), at(log2, spec_size + plain_size), 2,
       {true, spec_size + 2 * plain_size}},
      {"TCG 2: an undeterminable last event is left out", at(log2_bad_last),
       at(log2_bad_last, spec_size + plain_size), 2, {true, spec_size + plain_size}},
      {"TCG 1.2: header and data of the last event", at(log12), at(log12, 35), 1, {true, 35 + 39}},
      {"an empty log", at(log2), 0, 2, {true, 0}},
      {"a last entry before the log", at(log2, 64), at(log2), 2, {false, 0}},
      {"a last entry implausibly far in", 0x1000, 0x1000 + tcg::max_log_bytes + 1, 2, {false, 0}},
      {"a TCG 1.2 event size that makes the log implausibly large", at(log12_huge),
       at(log12_huge, 35), 1, {false, 0}},
      {"0x100000 algorithms in a 121-byte log", at(many_algorithms), at(many_algorithms, spec_size),
       2, implausible},
      {"a header event reaching into the last entry", at(header_into_event),
       at(header_into_event, spec_size), 2, implausible},
      {"a header event ending where the last entry starts", at(log2), at(log2, spec_size), 2,
       {true, spec_size + plain_size}},
      {"only the header event", at(log2), at(log2), 2, implausible},
      {"a header event's algorithm list past its data", at(list_past_data),
       at(list_past_data, spec_size), 2, implausible},
      {"a header event without room for its count", at(no_count), at(no_count, 32), 2, implausible},
      {"an empty log whose header event does not hold together", at(list_past_data), 0, 2,
       implausible},
      // The limit: the last address the stub can touch.
      {"a log above the limit", at(log2), at(log2, spec_size + plain_size), 2, beyond, at(log2) - 1},
      {"a last entry above the limit", at(log2), at(log2, spec_size + plain_size), 2, beyond,
       at(log2, spec_size + plain_size) - 1},
      {"TCG 2: a last event reaching past the limit", at(log2), at(log2, spec_size + plain_size), 2,
       beyond, log2_end - 2},
      {"TCG 2: a last event ending at the limit", at(log2), at(log2, spec_size + plain_size), 2,
       {true, spec_size + 2 * plain_size}, log2_end - 1},
      {"TCG 1.2: a last event reaching past the limit", at(log12), at(log12, 35), 1, beyond,
       log12_end - 2},
      {"TCG 1.2: a last event ending at the limit", at(log12), at(log12, 35), 1, {true, 35 + 39},
       log12_end - 1},
      {"an empty log whose header event reaches past the limit", at(log2), 0, 2, beyond,
       at(log2, spec_size) - 2},
  };
  for (const auto& r : rows) {
    const tcg_log_extent e = tcg_log_size(r.location, r.last, r.format, r.limit);
    EXPECT_EQ(e.plausible, r.extent.plausible) << r.what;
    EXPECT_EQ(e.size, r.extent.size) << r.what;
    EXPECT_EQ(e.beyond_limit, r.extent.beyond_limit) << r.what;
  }
}

// EFI_TCG2_FINAL_EVENTS_TABLE with the given count and events.
std::vector<u8> final_table(u64 count, const std::vector<std::vector<u8>>& events) {
  std::vector<u8> t(16, 0);
  t[0] = 1;
  // The count is written independently of the events that follow, so a table can claim more or
  // fewer than it holds.
  std::memcpy(t.data() + tcg::final_events::number_of_events, &count, 8);
  for (const auto& e : events) t.insert(t.end(), e.begin(), e.end());
  return t;
}

TEST(TcgFinalEvents, Rows) {
  const auto unknown = event2(9, 6, {digest(sha1, 20), digest(sm3, 32)}, bytes("x"));
  const auto other = event2(5, 0x80000007, {digest(sha1, 20), digest(sha256, 32)}, bytes("exit boot"));
  const u32 other_size = 12 + 22 + 34 + 4 + 9;
  struct row {
    const char* what;
    std::vector<u8> table;
    u32 bytes;
  };
  // Only the low 32 bits of the count matter, read as signed: 0x80000001 is negative and gives no
  // events, 0x100000001 gives one. An event without a size hides where the next one starts, so the
  // third event after it is not added.
  const std::vector<row> rows = {
      {"no events", final_table(0, {plain}), 0},
      {"three events", final_table(3, {plain, other, plain}), 2 * plain_size + other_size},
      {"only as many as counted", final_table(1, {plain, other}), plain_size},
      {"a size of 0 ends the sum", final_table(3, {plain, unknown, plain}), plain_size},
      {"a count whose low half is negative", final_table(0x80000001, {plain}), 0},
      {"only the low half of the count", final_table(0x100000001, {plain, plain}), plain_size},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tcg2_final_events_bytes(r.table.data(), id_event.data(), r.table.size() - 16), r.bytes)
        << r.what;
}

TEST(TcgFinalEvents, BoundedTotal) {
  // A firmware count far beyond its events: the walk stops at the bound, never past it.
  const auto big = event2(5, 1, {digest(sha1, 20), digest(sha256, 32)}, std::vector<u8>(3u << 20, 0x11));
  // An event takes 72 + 3145728 = 3145800 bytes. Five make 15729000 and fit in 16 MiB; six make
  // 18874800 and do not.
  std::vector<std::vector<u8>> events(6, big);
  const auto table = final_table(1000, events);
  // The spare 100 bytes hold the fifth event's first 72 bytes, size word included, but not its
  // data, so that event must not be counted in part.
  const u32 total = tcg2_final_events_bytes(table.data(), id_event.data(), 4 * big.size() + 100);
  EXPECT_EQ(total, 4 * big.size());
  EXPECT_EQ(tcg2_final_events_bytes(table.data(), id_event.data()), 5 * big.size());
  EXPECT_LE(5 * big.size(), tcg::max_log_bytes);
}

TEST(TaggedEvent, RecordBytes) {
  struct row {
    u32 index;
    std::vector<u8> record;
  };
  auto le32 = [](u32 v) {
    return std::vector<u8>{u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
  };
  // Builds the expected record field by field, independent of the packed struct. The 26 covers the
  // fixed fields including the size word itself, while the 14 runs from the header size through
  // the event type.
  auto record = [&](u32 tag, const std::string& text) {
    const u32 len = static_cast<u32>(text.size()) + 1;
    std::vector<u8> r = le32(26 + len);
    for (auto part : {le32(14), std::vector<u8>{1, 0}, le32(9), le32(6), le32(tag), le32(len)})
      r.insert(r.end(), part.begin(), part.end());
    r.insert(r.end(), text.begin(), text.end());
    r.push_back(0);
    return r;
  };
  const std::vector<row> rows = {
      {tpm_event_initrd, record(0x8F3B22EC, "Zevol initrd")},
      {tpm_event_load_options, record(0x8F3B22ED, "LOADED_IMAGE::LoadOptions")},
  };
  for (const auto& r : rows) {
    // A wrong size ends the test here, before the fill could write beyond a buffer sized from the
    // expected record.
    ASSERT_EQ(tcg2_tagged_event_size(r.index), r.record.size());
    // Four bytes of 0xCC lie behind the record's place, and the last of them must survive the
    // fill.
    std::vector<u8> out(r.record.size() + 4, 0xCC);
    tcg2_fill_tagged_event(out.data(), r.index);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + r.record.size()), r.record);
    EXPECT_EQ(out.back(), 0xCC) << "written past the record";
  }
  // The texts have 12 and 25 characters; with the NUL and the 26 fixed bytes that makes 39 and 52.
  EXPECT_EQ(tcg2_tagged_event_size(tpm_event_initrd), 39u);
  EXPECT_EQ(tcg2_tagged_event_size(tpm_event_load_options), 52u);
}

}  // namespace
