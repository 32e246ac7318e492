/*
 * Prints what the boot says about its measurements and checks it against the TPM. report_security
 * emits the Secure Boot byte, then report_tpm finds the event log among the firmware's
 * configuration tables and reads its digest sizes into a spec_algorithms. Both event walks need
 * those sizes, because an event's length cannot be computed without them. The TPM is asked for PCR
 * 9 last, and only after a format 2 log whose header event parsed. Firmware addresses are used
 * directly as pointers, which relies on the low 4 GiB being identity mapped.
 */
#include "testing/probe-kernel/report_security.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/report_out.h"

namespace probe {
namespace {

constexpr u64 mapped_limit = 1ull << 32;

// The stub's log table and the firmware's final-events table, GUIDs in their byte layout.
constexpr u8 tpm_log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr u8 final_events_guid[16] = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                      0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};

constexpr u16 alg_sha256 = 0x000B;
constexpr u32 ev_event_tag = 6;

template <typename T>
T read(const u8* p) {
  T v = 0;
  // Assembled byte by byte, lowest first, so the address needs no alignment: 0B 00 reads as
  // 0x000B. The outer cast undoes the promotion of narrow types to int.
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}
template <typename T>
T read_be(const u8* p) {
  T v = 0;
  // TPM responses are big-endian, unlike the tables: 00 20 reads as 32.
  for (usize i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}

const u8* at(u64 address) { return reinterpret_cast<const u8*>(address); }
// Subtracting instead of adding keeps a huge size from wrapping around. At 0xFFFFFFF0 a size of
// 0x10 passes and 0x11 fails. Address 0 passes too, so this is no null test.
bool mapped(u64 address, u64 size) { return address < mapped_limit && size <= mapped_limit - address; }

report_line& hex_bytes(report_line& l, const u8* p, usize n) {
  for (usize i = 0; i < n; ++i) {
    const char two[3] = {"0123456789abcdef"[p[i] >> 4], "0123456789abcdef"[p[i] & 0xF], 0};
    l.text(two);
  }
  return l;
}

// The configuration table with `guid`, through the system table of either width, or 0.
u64 config_table(const u8* block, const u8* guid) {
  const efi_system_info& info = reinterpret_cast<const boot_param_block*>(block)->efi_system_info;
  const u32 sig = info.fw_signature;
  // The signature decides the width of every system table field read below, so an unknown one ends
  // the search.
  if (sig != efi_signature_64 && sig != efi_signature_32) return 0;
  const bool wide = sig == efi_signature_64;
  const u64 systab = u64{info.system_table_hi} << 32 | info.system_table_lo;
  // 0x78 bytes reach the end of the 64-bit table's last field used here, at 0x70; the 32-bit
  // offsets lie well inside that.
  if (!mapped(systab, 0x78)) return 0;
  const u8* st = at(systab);
  const u64 count = wide ? read<u64>(st + 0x68) : read<u32>(st + 0x40);
  const u64 array = wide ? read<u64>(st + 0x70) : read<u32>(st + 0x44);
  // An entry is a 16-byte GUID followed by a pointer of the firmware's width, 8 or 4 bytes.
  const u64 stride = wide ? 24 : 20;
  // The cap on count also keeps the product small: at most 4096 * 24 bytes, so it cannot overflow.
  if (count > 4096 || !mapped(array, count * stride)) return 0;
  for (u64 i = 0; i < count; ++i) {
    const u8* e = at(array + i * stride);
    bool same = true;
    for (int k = 0; k < 16; ++k) same = same && e[k] == guid[k];
    if (same) return wide ? read<u64>(e + 16) : read<u32>(e + 16);
  }
  return 0;
}

// The digest sizes of a TCG 2 log, from its header event.
struct spec_algorithms {
  u32 count = 0;
  // Parallel arrays: size[i] is the digest length of algorithm id[i], valid for i < count.
  u16 id[8] = {}, size[8] = {};
  u64 spec_size = 0;  // the header event's own bytes
};

// Fills *s only on success. The header event has the older fixed layout: 0x20 bytes with the data
// length at 0x1C, then the data, holding the algorithm count at 0x38 and id/size pairs from 0x3C.
// One algorithm thus needs 0x3C + 4 = 0x40 bytes, and more than 8 would overrun the arrays.
bool read_spec(const u8* log, u64 size, spec_algorithms* s) {
  if (size < 0x40) return false;
  const u64 spec_size = 0x20 + u64{read<u32>(log + 0x1C)};
  const u32 n = read<u32>(log + 0x38);
  if (spec_size > size || n == 0 || n > 8 || 0x3C + u64{n} * 4 > spec_size) return false;
  s->count = n;
  for (u32 i = 0; i < n; ++i) {
    s->id[i] = read<u16>(log + 0x3C + 4 * i);
    s->size[i] = read<u16>(log + 0x3E + 4 * i);
  }
  s->spec_size = spec_size;
  return true;
}

struct event2 {
  u32 pcr, type;
  const u8* sha256;  // null when the event has none
  const u8* data;
  u32 data_size;
  u64 size;  // 0: malformed within the bytes left
};

event2 parse_event(const u8* e, u64 left, const spec_algorithms& s) {
  // size stays 0 until the last check has passed, so every early return reads as malformed, even
  // with pcr, type or sha256 already set. With one SHA-256 digest and 8 data bytes the size is 12
  // + 2 + 32 + 4 + 8 = 58.
  event2 r{};
  if (left < 12) return r;
  r.pcr = read<u32>(e);
  r.type = read<u32>(e + 4);
  const u32 count = read<u32>(e + 8);
  if (count != s.count) return r;
  u64 pos = 12;
  for (u32 i = 0; i < count; ++i) {
    if (left - pos < 2) return r;
    const u16 id = read<u16>(e + pos);
    u32 k = 0;
    while (k < s.count && s.id[k] != id) ++k;
    // An algorithm the header event did not list has no known digest length, so nothing after it
    // could be located.
    if (k == s.count) return r;
    if (id == alg_sha256) r.sha256 = e + pos + 2;
    pos += 2 + s.size[k];
    // Must come before the next left - pos, which would wrap if pos had run past the end.
    if (pos > left) return r;
  }
  if (left - pos < 4) return r;
  r.data_size = read<u32>(e + pos);
  r.data = e + pos + 4;
  if (r.data_size > left - pos - 4) return r;
  r.size = pos + 4 + r.data_size;
  return r;
}

void report_pcr9_event(u64 index, const event2& ev) {
  emit(field("tpm_pcr9_", index, "_type").hex(ev.type));
  // A tagged event's data is a 4-byte tag, a 4-byte length and that many bytes. With data_size 20
  // a length up to 12 is printed; a larger one leaves out the text lines.
  if (ev.type == ev_event_tag && ev.data_size >= 8) {
    const u32 text_size = read<u32>(ev.data + 4);
    emit(field("tpm_pcr9_", index, "_tag").hex(read<u32>(ev.data)));
    if (text_size <= ev.data_size - 8) {
      emit(field("tpm_pcr9_", index, "_text_size").dec(text_size));
      emit(field("tpm_pcr9_", index, "_text").escaped(ev.data + 8, text_size));
    }
  }
  if (ev.sha256) emit(hex_bytes(field("tpm_pcr9_", index, "_sha256"), ev.sha256, 32));
  else emit(field("tpm_pcr9_", index, "_sha256").text("none"));
}

// The events of the copied log: every PCR 9 event, and whether the walk ends at the log's end.
void walk_log(const u8* log, u64 size, const spec_algorithms& s) {
  // Starts behind the header event, whose layout parse_event does not understand.
  u64 pos = s.spec_size, events = 0, pcr9 = 0;
  while (pos < size) {
    const event2 ev = parse_event(log + pos, size - pos, s);
    // A zero size must end the loop, since pos would not advance.
    if (!ev.size) break;
    if (ev.pcr == 9) report_pcr9_event(pcr9++, ev);
    pos += ev.size;
    ++events;
  }
  emit(field("tpm_log_events").dec(events));
  emit(field("tpm_log_walk").text(pos == size ? "whole" : "stopped"));
  emit(field("tpm_pcr9_events").dec(pcr9));
}

// Whether `bytes` is the size of the table's first k events for some k, as it must be when the
// stub summed them before the firmware added more.
void report_final_events(const u8* block, u32 bytes, const spec_algorithms& s) {
  const u64 table = config_table(block, final_events_guid);
  if (!table || !mapped(table, 16)) {
    emit(field("tpm_final_events_table").text("none"));
    return;
  }
  emit(field("tpm_final_events_table").text("found"));
  const u64 count = read<u64>(at(table) + 8);
  emit(field("tpm_final_events_count").dec(count));
  const u8* events = at(table) + 16;
  u64 sum = 0, k = 0;
  // Zero bytes match at once, as the sum of no events. Otherwise the running sum must hit the
  // value exactly: after events of 58 and 60 bytes, 118 matches and 100 never does.
  bool matched = bytes == 0;
  for (; k < count && k < 4096 && !matched; ++k) {
    const event2 ev = parse_event(events + sum, 1u << 20, s);
    if (!ev.size) break;
    sum += ev.size;
    if (sum == bytes) matched = true;
  }
  emit(field("tpm_final_events_consistent").text(matched ? "yes" : "no"));
}

// The TPM's own PCR 9 (SHA-256 bank), read with TPM2_PCR_Read through locality 0 of the CRB.
namespace crb {
constexpr u64 base = 0xFED40000;
constexpr u64 loc_state = 0x00, loc_ctrl = 0x08, ctrl_req = 0x40, ctrl_sts = 0x44,
              ctrl_start = 0x4C, cmd_size = 0x58, cmd_laddr = 0x5C, cmd_haddr = 0x60,
              rsp_size = 0x64, rsp_addr = 0x68;
constexpr u32 loc_assigned = 1u << 1, reg_valid = 1u << 7;
constexpr u32 request_access = 1, cmd_ready = 1, go_idle = 2, sts_error = 1, sts_idle = 2;

// volatile makes each poll in wait_for read the device again.
volatile u32* reg(u64 off) { return reinterpret_cast<volatile u32*>(base + off); }

// Bounded by a number of reads, not by time, so a silent device ends in false instead of a hang.
bool wait_for(u64 off, u32 mask, u32 want) {
  for (u64 i = 0; i < 100000000; ++i)
    if ((*reg(off) & mask) == want) return true;
  return false;
}

// Returns null on success, otherwise a word naming the step that failed; digest is written only on
// success.
const char* pcr_read(u8 digest[32]) {
  *reg(loc_ctrl) = request_access;
  if (!wait_for(loc_state, loc_assigned | reg_valid, loc_assigned | reg_valid)) return "no-locality";
  *reg(ctrl_req) = cmd_ready;
  // The TPM clears cmd_ready once it has taken the request; after that, neither idle nor error may
  // remain set.
  if (!wait_for(ctrl_req, cmd_ready, 0) || !wait_for(ctrl_sts, sts_idle | sts_error, 0))
    return "not-ready";
  const u64 cmd = u64{*reg(cmd_haddr)} << 32 | *reg(cmd_laddr);
  const u64 rsp = u64{*reg(rsp_addr + 4)} << 32 | *reg(rsp_addr);
  const u32 cmd_room = *reg(cmd_size), rsp_room = *reg(rsp_size);
  // TPM2_PCR_Read, no sessions, one selection: SHA-256, PCR 9.
  const u8 command[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7E,
                          0, 0, 0, 1, 0x00, 0x0B, 3, 0x00, 0x02, 0x00};
  // Checked before the first write to the buffer. The response needs 64 bytes because that many
  // are copied out below.
  if (cmd_room < sizeof command || rsp_room < 64 || !mapped(cmd, cmd_room) || !mapped(rsp, rsp_room))
    return "bad-buffers";
  volatile u8* out = reinterpret_cast<volatile u8*>(cmd);
  for (usize i = 0; i < sizeof command; ++i) out[i] = command[i];
  *reg(ctrl_start) = 1;
  // The TPM clears the start bit when the response is ready.
  if (!wait_for(ctrl_start, 1, 0)) return "no-answer";
  u8 r[64];
  const volatile u8* in = reinterpret_cast<const volatile u8*>(rsp);
  // Copied before go_idle, so the shared buffer is not read after the TPM has been released.
  for (usize i = 0; i < sizeof r; ++i) r[i] = in[i];
  *reg(ctrl_req) = go_idle;
  // The response code follows a 2-byte tag and a 4-byte size.
  if (read_be<u32>(r + 6) != 0) return "tpm-error";
  // Update counter, then the selection as the TPM echoes it, then one digest.
  u64 pos = 14;
  if (read_be<u32>(r + pos) != 1) return "bad-answer";
  pos += 4 + 2;
  // Skips the selection's length byte and its bitmap. With a 3-byte bitmap pos goes from 20 to 24,
  // the digest starts at 30 and ends at 62, within the 64 bytes copied. A larger length is caught
  // by the next check before anything is read there.
  pos += 1 + r[pos];
  if (pos + 6 + 32 > sizeof r || read_be<u32>(r + pos) != 1 || read_be<u16>(r + pos + 4) != 32)
    return "bad-answer";
  for (int i = 0; i < 32; ++i) digest[i] = r[pos + 6 + i];
  return nullptr;
}
}  // namespace crb

void report_tpm(const u8* block) {
  const u64 table = config_table(block, tpm_log_guid);
  if (!table) {
    emit(field("tpm_log_table").text("none"));
    return;
  }
  emit(field("tpm_log_table").hex(table));
  if (!mapped(table, 12)) return;
  const u32 size = read<u32>(at(table));
  const u32 final_bytes = read<u32>(at(table) + 4);
  const u8 format = at(table)[8];
  emit(field("tpm_log_size").dec(size));
  emit(field("tpm_final_events_bytes").dec(final_bytes));
  emit(field("tpm_log_format").dec(format));
  if (!mapped(table + 9, size + 3u)) return;
  const u8* log = at(table + 9);
  // The three bytes behind the log are ORed together, so a single nonzero one prints "no".
  emit(field("tpm_log_tail_zero").text(log[size] | log[size + 1] | log[size + 2] ? "no" : "yes"));
  spec_algorithms s;
  if (format != 2 || !read_spec(log, size, &s)) {
    emit(field("tpm_log_spec_id").text("none"));
    return;
  }
  walk_log(log, size, s);
  report_final_events(block, final_bytes, s);
  u8 pcr9[32];
  // The failure word takes the digest's place, so the line appears either way.
  if (const char* failure = crb::pcr_read(pcr9))
    emit(field("tpm_pcr9_value").text(failure));
  else
    emit(hex_bytes(field("tpm_pcr9_value"), pcr9, 32));
}

}  // namespace

void report_security(const u8* block) {
  emit(field("secure_boot_state")
           .dec(reinterpret_cast<const boot_param_block*>(block)->secure_boot_state));
  report_tpm(block);
}

}  // namespace probe
