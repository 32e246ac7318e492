#pragma once
// The TCG event-log records the stub reads, and the tagged events it measures, written from the
// TCG EFI protocol and PC Client firmware profile standards. Plain memory walks: the firmware
// calls that find the log and extend the TPM live in tpm.cpp.
#include "image/format/types.h"

namespace tcg {

inline constexpr u32 ev_no_action = 3;
inline constexpr u32 ev_event_tag = 6;

inline constexpr u32 log_format_tcg_1_2 = 1;
inline constexpr u32 log_format_tcg_2 = 2;

// TCG_PCR_EVENT: every event of a TCG 1.2 log, and the header event that opens a TCG 2 log.
namespace pcr_event {
inline constexpr u64 pcr_index = 0x00;
inline constexpr u64 event_type = 0x04;
inline constexpr u64 digest = 0x08;
inline constexpr u64 digest_size = 20;
inline constexpr u64 event_size = 0x1C;
inline constexpr u64 event = 0x20;
}  // namespace pcr_event

// TCG_EfiSpecIdEventStruct as the header event's data, at log offsets.
namespace spec_id {
inline constexpr u64 signature = 0x20;
inline constexpr u64 signature_size = 16;
inline constexpr u64 platform_class = 0x30;
inline constexpr u64 number_of_algorithms = 0x38;
inline constexpr u64 algorithms = 0x3C;  // {u16 id, u16 digest size} each
// The 16 signature bytes the TCG format fixes for a TCG 2 log.
inline constexpr char signature_text[signature_size] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                                        'E', 'v', 'e', 'n', 't', '0', '3', 0};
}  // namespace spec_id

// TCG_PCR_EVENT2: the digest list starts after its count.
namespace pcr_event2 {
inline constexpr u64 pcr_index = 0x00;
inline constexpr u64 event_type = 0x04;
inline constexpr u64 digest_count = 0x08;
inline constexpr u64 digests = 0x0C;
}  // namespace pcr_event2

// EFI_TCG2_FINAL_EVENTS_TABLE.
namespace final_events {
inline constexpr u64 version = 0x00;
inline constexpr u64 number_of_events = 0x08;
inline constexpr u64 events = 0x10;
}  // namespace final_events

inline constexpr u16 alg_sha256 = 0x000B;

// Real logs stay far below this; a log or final-events area the firmware's addresses make larger
// is garbage, and copying or walking it would read memory nobody vouches for.
inline constexpr u64 max_log_bytes = 16u << 20;

}  // namespace tcg

// The size of the TCG 2 event at `event`, as the header event `id_event` of its log defines the
// digest lengths; 0 when it cannot be determined, including an event that would reach past
// `room` bytes. The caller vouches for the header event's header and its data, as
// tcg_log_size does for the log's own.
u32 tcg2_event_size(const void* event, const void* id_event, u64 room = tcg::max_log_bytes);

// How many bytes of log to copy, from the addresses GetEventLog gave. Nothing past `limit`, the
// last address the stub can touch, is read; a log or last event that may reach past it is
// refused as beyond the limit. A plausible TCG 2 log's header event lies inside the log.
struct tcg_log_extent {
  bool plausible;  // false: the addresses describe no log one could copy
  u64 size;
  bool beyond_limit = false;  // why it is not plausible: it reaches past the limit
};
tcg_log_extent tcg_log_size(u64 location, u64 last_entry, u32 format, u64 limit = ~0ull);

// Bytes of the events an EFI_TCG2_FINAL_EVENTS_TABLE holds, summed as far as sizes are known
// and never past `room` bytes of events (at most tcg::max_log_bytes).
u32 tcg2_final_events_bytes(const void* table, const void* id_event, u64 room = tcg::max_log_bytes);

// One of the two events the stub measures into the TPM.
struct tagged_event_entry {
  u32 event_pcr;
  u32 event_tag_id;
  u32 event_text_len;  // with the NUL, which is logged too
  char event_text[52];
};
static_assert(sizeof(tagged_event_entry) == 64);

inline constexpr u32 tpm_event_initrd = 0;
inline constexpr u32 tpm_event_load_options = 1;
inline constexpr u32 tagged_event_count = 2;
extern const tagged_event_entry tagged_event_table[tagged_event_count];

// EFI_TCG2_EVENT carrying a TCG_PCClientTaggedEvent: the record HashLogExtendEvent takes.
struct [[gnu::packed]] tcg2_tagged_event {
  u32 size;
  u32 header_size;
  u16 header_version;
  u32 pcr_index;
  u32 event_type;
  u32 tagged_event_id;
  u32 tagged_event_data_size;
  // the text follows
};
static_assert(__builtin_offsetof(tcg2_tagged_event, header_size) == 0x04);
static_assert(__builtin_offsetof(tcg2_tagged_event, header_version) == 0x08);
static_assert(__builtin_offsetof(tcg2_tagged_event, pcr_index) == 0x0A);
static_assert(__builtin_offsetof(tcg2_tagged_event, event_type) == 0x0E);
static_assert(__builtin_offsetof(tcg2_tagged_event, tagged_event_id) == 0x12);
static_assert(__builtin_offsetof(tcg2_tagged_event, tagged_event_data_size) == 0x16);
static_assert(sizeof(tcg2_tagged_event) == 0x1A);
inline constexpr u32 tcg2_event_header_size = 14;  // HeaderSize through EventType

// The record's size for entry `index` (26 + its text), and the record written at `out`.
u32 tcg2_tagged_event_size(u32 index);
void tcg2_fill_tagged_event(void* out, u32 index);
