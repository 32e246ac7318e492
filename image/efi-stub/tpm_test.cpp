/*
 * Drives the TPM measurement and the log-table installation against a fake firmware with a fake
 * TCG2 protocol, in 64-bit and 32-bit width. A test makes the firmware, installs the protocol,
 * sets the answers for the log or scripts a failing service, and only then calls the stub. It then
 * looks at what the firmware was left with: measured events, configuration table, pool allocations
 * still live and console text. The log tests share helpers that lay events out in firmware memory
 * and read the installed record back by its byte offsets.
 */
#include "image/efi-stub/tpm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/efi-stub/log.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_tcg2.h"
#include "testing/fakes/tcg_log_builder.h"

namespace {

using fake_efi::width;
using tcg_test::bytes;
using tcg_test::digest;
using tcg_test::event2;

constexpr u16 sha1 = 0x0004, sha256 = 0x000B;
// The same expectations hold for both widths unless a test says otherwise, so a failure message
// adds the width's name.
const width widths[] = {width::w64, width::w32};
const char* name(width w) { return w == width::w64 ? "64-bit" : "32-bit"; }

// The bytes the firmware must see for a tagged event: EFI_TCG2_EVENT with its header and the
// tag, id and text with the NUL.
std::vector<u8> expected_event(u32 tag, const std::string& text) {
  std::vector<u8> r;
  const u32 len = static_cast<u32>(text.size() + 1);
  // The 26 is the length of the seven fixed fields, this size word included; the text and its NUL
  // come on top, for example 26 + 13 = 39 for the initrd event.
  tcg_test::put32(r, 26 + len);
  tcg_test::put32(r, 14);
  // The version is two bytes wide, which puts the PCR index at offset 10. Writing the fields one
  // after another leaves no padding there.
  tcg_test::put16(r, 1);
  tcg_test::put32(r, 9);
  tcg_test::put32(r, 6);
  tcg_test::put32(r, tag);
  tcg_test::put32(r, len);
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(0);
  return r;
}

TEST(TpmMeasure, RecordOfEachEventInBothWidths) {
  struct row {
    u32 index;
    std::vector<u8> event;
  };
  const std::vector<row> rows = {
      {tpm_event_initrd, expected_event(0x8F3B22EC, "Zevol initrd")},
      {tpm_event_load_options, expected_event(0x8F3B22ED, "LOADED_IMAGE::LoadOptions")},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      // The checks below expect exactly one measurement and one allocation, so a row must not see
      // what an earlier row left behind.
      auto& f = fake_efi::make(w);
      auto& t = fake_tcg2::install(f);
      u8* data = f.alloc(100);
      const u64 address = reinterpret_cast<u64>(data);
      EXPECT_EQ(tcg2_measure_data(address, 100, r.index), efi::success) << name(w);
      ASSERT_EQ(t.measured.size(), 1u) << name(w);
      EXPECT_EQ(t.measured[0].flags, 0u);
      // The firmware must be given the data's own address and length, not those of a copy; the
      // event record is the only thing allocated.
      EXPECT_EQ(t.measured[0].data, address);
      EXPECT_EQ(t.measured[0].size, 100u);
      EXPECT_EQ(t.measured[0].event, r.event) << name(w) << " event " << r.index;
      EXPECT_TRUE(f.live_pools.empty()) << "the event record is freed";
      // The type is still on record after the free: one allocation was made in total, and none is
      // live.
      ASSERT_EQ(f.pool_types.size(), 1u);
      EXPECT_EQ(f.pool_types.begin()->second, efi::loader_data);
      EXPECT_EQ(f.console_text(), "");
    }
  }
}

TEST(TpmMeasure, Failures) {
  struct row {
    const char* what;
    bool protocol;
    // The first two are what the firmware answers to the allocation and to the measurement; the
    // third is what the caller must get back.
    efi_status pool, hash, result;
    std::string console;
  };
  // The status text is the same for both widths, with the error bit at the top of 64 bits: a
  // 32-bit status printed as 0x80000007 would not match. Without the protocol the caller learns of
  // it from the status alone.
  const std::vector<row> rows = {
      {"no TCG2 protocol: unsupported, silently", false, fake_efi::pass, efi::success,
       efi::unsupported, ""},
      {"the measurement fails", true, fake_efi::pass, efi::device_error, efi::device_error,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\n"},
      {"no memory for the record", true, efi::out_of_resources, efi::success,
       efi::out_of_resources,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\n"},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      // Stays null when the row has no protocol, so the fake firmware then has nothing for the
      // stub to locate.
      fake_tcg2::tcg2* t = r.protocol ? &fake_tcg2::install(f) : nullptr;
      if (t) t->hash_status = r.hash;
      f.scripted[fake_efi::service::allocate_pool] = {r.pool};
      const u8 data[4] = {1, 2, 3, 4};
      // The load-options event has index 1, which is the number the console message names.
      EXPECT_EQ(tcg2_measure_data(reinterpret_cast<u64>(data), 4, tpm_event_load_options), r.result)
          << r.what << ", " << name(w);
      EXPECT_EQ(f.console_text(), r.console) << r.what;
      // When the measurement fails the record has already been allocated, so the failing path has
      // to free it too.
      EXPECT_TRUE(f.live_pools.empty()) << r.what;
    }
  }
}

// A TCG 2 log of the header event and two events, in firmware memory.
struct firmware_log {
  u8* base;
  u64 size;
  u64 last;  // offset of the last event
};

// Joins the events without gaps and keeps the offset at which the last one starts; callers add the
// base to get the address that GetEventLog reports. For the TCG 2 log of 69, 78 and 76 bytes that
// offset is 147.
firmware_log place(fake_efi::firmware& f, const std::vector<std::vector<u8>>& events) {
  std::vector<u8> log;
  u64 last = 0;
  for (const auto& e : events) {
    last = log.size();
    log.insert(log.end(), e.begin(), e.end());
  }
  // Memory from the fake firmware is used because the 32-bit rows need a log below 4 GiB, which a
  // vector's own buffer would not give.
  u8* p = f.alloc(log.size());
  std::memcpy(p, log.data(), log.size());
  return {p, log.size(), last};
}

std::vector<u8> final_events(u64 count, const std::vector<std::vector<u8>>& events) {
  std::vector<u8> t(16, 0);
  // The count goes in at offset 8 and need not match the number of events appended.
  std::memcpy(t.data() + 8, &count, 8);
  for (const auto& e : events) t.insert(t.end(), e.begin(), e.end());
  return t;
}

struct installed {
  bool present;
  u32 log_size, final_bytes;
  u8 format;
  std::vector<u8> bytes;
  bool tail_zero;
};

// Reads the record at fixed offsets: sizes at 0 and 4, format at 8, log from 9. It relies on the
// stored log size to find the end of the log, so a wrong size shows up as wrong bytes or a nonzero
// tail.
installed installed_table(fake_efi::firmware& f) {
  const u8* t = static_cast<const u8*>(f.config_table(efi_guids::tpm_log_table));
  if (!t) return {false, 0, 0, 0, {}, false};
  installed r{true, 0, 0, t[8], {}, false};
  std::memcpy(&r.log_size, t, 4);
  std::memcpy(&r.final_bytes, t + 4, 4);
  r.bytes.assign(t + 9, t + 9 + r.log_size);
  // These three bytes and the 9-byte header are the 12 extra bytes of the allocation; for an empty
  // log they directly follow the header.
  r.tail_zero = t[9 + r.log_size] == 0 && t[10 + r.log_size] == 0 && t[11 + r.log_size] == 0;
  return r;
}

TEST(TpmLogTable, Rows) {
  const auto id_event = tcg_test::spec_id_event({{sha1, 20}, {sha256, 32}});
  const auto ev = event2(9, 6, {digest(sha1, 20), digest(sha256, 32)}, bytes("tagged"));
  const auto other = event2(5, 7, {digest(sha1, 20), digest(sha256, 32)}, bytes("exit"));
  const auto log12_a = tcg_test::pcr_event(0, 8, bytes("abc"));
  const auto log12_b = tcg_test::pcr_event(4, 5, bytes("defghij"));

  // A header event claiming 0x100000 algorithms, and the data for them, in a 121-byte log
  // whose last event has as many digests.
  std::vector<u8> claims = id_event;
  // The claimed data is 4194333 bytes, below the 16 MiB bound, so the bound alone would let this
  // header event through.
  const u32 many = 0x100000, many_data = 16 + 4 + 4 + 4 + 4 * many + 1;
  std::memcpy(claims.data() + tcg::pcr_event::event_size, &many_data, 4);
  std::memcpy(claims.data() + tcg::spec_id::number_of_algorithms, &many, 4);
  auto many_digests = event2(9, 6, {digest(0x0012, 32)}, bytes("xy"));
  // The event's count is raised to the header event's, leaving no mismatch between the two counts
  // to give the log away.
  std::memcpy(many_digests.data() + tcg::pcr_event2::digest_count, &many, 4);

  // Names which answers the protocol gives; the switch below turns each kind into log addresses
  // and expected bytes.
  enum class kind { tcg2, tcg2_empty, only12, tcg2_location0, none, implausible, header_claims };
  struct row {
    const char* what;
    kind k;
    int final_count;  // -1: no final-events table
    bool has_table;
    u32 final_bytes;
    u8 format;
    std::string console;
  };
  const u32 ev_size = static_cast<u32>(ev.size()), other_size = static_cast<u32>(other.size());
  // Three final events add up to 78 + 76 + 78 = 232 bytes, though the table holds a fourth. The
  // sum does not depend on the log having events, so an empty TCG 2 log still gets it, while a TCG
  // 1.2 log gets 0 even with the table present.
  const std::vector<row> rows = {
      {"TCG 2 log, no final events", kind::tcg2, 0, true, 0, 2, ""},
      {"TCG 2 log, three final events", kind::tcg2, 3, true, 2 * ev_size + other_size, 2, ""},
      {"TCG 2 log, no final-events table", kind::tcg2, -1, true, 0, 2, ""},
      {"an empty TCG 2 log: a 12-byte record", kind::tcg2_empty, 3, true, 2 * ev_size + other_size,
       2, ""},
      {"only a TCG 1.2 log: format 1, final events not read", kind::only12, 3, true, 0, 1, ""},
      {"a TCG 2 answer with location 0 falls back to TCG 1.2", kind::tcg2_location0, 3, true, 0, 1,
       ""},
      {"no log at all", kind::none, 0, false, 0, 0, ""},
      {"a last entry before the log", kind::implausible, 0, false, 0, 0,
       "EFI stub: WARNING: Ignoring implausible TPM event log\n"},
      {"a header event claiming more than the log holds", kind::header_claims, 3, false, 0, 0,
       "EFI stub: WARNING: Ignoring implausible TPM event log\n"},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      auto& t = fake_tcg2::install(f);
      // Both logs are placed in every row, but the stub learns only of those whose addresses are
      // entered in t.logs, which is indexed by log format.
      const firmware_log l2 = place(f, {id_event, ev, other});
      const firmware_log l12 = place(f, {log12_a, log12_b});
      const u64 b2 = reinterpret_cast<u64>(l2.base), b12 = reinterpret_cast<u64>(l12.base);
      std::vector<u8> expect_bytes;
      switch (r.k) {
        case kind::tcg2:
          t.logs[2] = {efi::success, b2, b2 + l2.last};
          expect_bytes.assign(l2.base, l2.base + l2.size);
          break;
        case kind::tcg2_empty:
          // A last entry of 0 marks a log without events, so the expected bytes stay empty
          // although the header event is in memory.
          t.logs[2] = {efi::success, b2, 0};
          break;
        case kind::only12:
          t.logs[1] = {efi::success, b12, b12 + l12.last};
          expect_bytes.assign(l12.base, l12.base + l12.size);
          break;
        case kind::tcg2_location0:
          // Success alone does not count as an answer: with a location of 0 the stub must go on to
          // ask for format 1.
          t.logs[2] = {efi::success, 0, 0};
          t.logs[1] = {efi::success, b12, b12 + l12.last};
          expect_bytes.assign(l12.base, l12.base + l12.size);
          break;
        case kind::none:
          t.logs[2] = {efi::unsupported, 0, 0};
          t.logs[1] = {efi::unsupported, 0, 0};
          break;
        case kind::implausible:
          // The log would start 64 bytes after its own last entry.
          t.logs[2] = {efi::success, b2 + 64, b2};
          break;
        case kind::header_claims: {
          const firmware_log l = place(f, {claims, many_digests});
          // 69 bytes of header event and 52 of the event behind it: 12 + 34 + 4 + 2.
          ASSERT_EQ(l.size, 121u);
          const u64 b = reinterpret_cast<u64>(l.base);
          t.logs[2] = {efi::success, b, b + l.last};
          break;
        }
      }
      std::vector<u8> fe;
      if (r.final_count >= 0) {
        // Four events are laid out whatever the count says, so counting by the table's contents
        // instead of its count would give a larger sum.
        fe = final_events(static_cast<u64>(r.final_count), {ev, other, ev, other});
        u8* p = f.alloc(fe.size());
        std::memcpy(p, fe.data(), fe.size());
        f.add_config_table(efi_guids::tcg2_final_events_table, p);
      }
      install_tpm_log_table();
      const installed got = installed_table(f);
      const std::string where = std::string(r.what) + ", " + name(w);
      EXPECT_EQ(got.present, r.has_table) << where;
      EXPECT_EQ(f.console_text(), r.console) << where;
      // Without a table there are no bytes to compare, but a refused log must not leave an
      // allocation behind.
      if (!got.present) {
        EXPECT_TRUE(f.live_pools.empty()) << where;
        continue;
      }
      EXPECT_EQ(f.pool_types[f.config_table(efi_guids::tpm_log_table)], efi::acpi_reclaim_memory)
          << where << ": the kernel keeps the log until it has read it";
      EXPECT_EQ(got.format, r.format) << where;
      EXPECT_EQ(got.final_bytes, r.final_bytes) << where;
      EXPECT_EQ(got.bytes, expect_bytes) << where;
      EXPECT_TRUE(got.tail_zero) << where;
    }
  }
}

// The log is sound in both rows, so the outcome depends only on the scripted service.
TEST(TpmLogTable, FirmwareFailures) {
  const auto id_event = tcg_test::spec_id_event({{sha256, 32}});
  const auto ev = event2(9, 6, {digest(sha256, 32)}, bytes("tagged"));
  struct row {
    const char* what;
    efi_status pool, install;
    std::string console;
  };
  const std::vector<row> rows = {
      {"no memory for the record", efi::out_of_resources, fake_efi::pass,
       "EFI stub: ERROR: Unable to allocate memory for event log\n"},
      {"the table cannot be installed: freed, silently", fake_efi::pass, efi::out_of_resources, ""},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      auto& t = fake_tcg2::install(f);
      const firmware_log l = place(f, {id_event, ev});
      const u64 b = reinterpret_cast<u64>(l.base);
      t.logs[2] = {efi::success, b, b + l.last};
      f.scripted[fake_efi::service::allocate_pool] = {r.pool};
      f.scripted[fake_efi::service::install_configuration_table] = {r.install};
      install_tpm_log_table();
      EXPECT_EQ(f.config_table(efi_guids::tpm_log_table), nullptr) << r.what;
      // A record the firmware did not accept as a table has no other owner, so the stub must free
      // it itself.
      EXPECT_TRUE(f.live_pools.empty()) << r.what;
      EXPECT_EQ(f.console_text(), r.console) << r.what << ", " << name(w);
    }
  }
}

// GetEventLog's addresses are 8 bytes wide on 32-bit firmware too, but the stub runs there on
// an identity map of the low 4 GiB only: a log it would read at or above 4 GiB is refused.
// 64-bit firmware's logs may lie anywhere.
TEST(TpmLogTable, AddressesAbove4GiB) {
  const auto id_event = tcg_test::spec_id_event({{sha256, 32}});
  const auto ev = event2(9, 6, {digest(sha256, 32)}, bytes("tagged"));
  std::vector<u8> log2 = id_event;
  log2.insert(log2.end(), ev.begin(), ev.end());
  const std::vector<u8> log12 = tcg_test::pcr_event(0, 8, bytes("abc"));
  // Host memory, which lies above 4 GiB.
  const u64 high2 = reinterpret_cast<u64>(log2.data()), high12 = reinterpret_cast<u64>(log12.data());
  ASSERT_GT(high2, 0xFFFFFFFFu);
  ASSERT_GT(high12, 0xFFFFFFFFu);
  const std::string refused = "EFI stub: ERROR: TPM event log reaches above 4 GiB\n";
  struct row {
    const char* what;
    u32 format;
    // The TCG 1.2 row has a single event, so its last entry is the log's own location.
    u64 location, last;  // a location of 0: a log in firmware memory, its last entry 4 GiB in
    std::vector<u8> bytes64;  // what 64-bit firmware's table holds
    std::string console64;
  };
  // The empty log copies no bytes, but its header event has to be read to judge it, so 32-bit
  // firmware's is refused as well. In the last row the location is reachable and only the last
  // entry is not: 32-bit firmware gets the 4 GiB error, while in 64 bits the distance of 4 GiB
  // exceeds the 16 MiB bound and gives the warning.
  const std::vector<row> rows = {
      {"a TCG 2 log", 2, high2, high2 + id_event.size(), log2, ""},
      {"an empty TCG 2 log, whose header event is read", 2, high2, 0, {}, ""},
      {"a TCG 1.2 log", 1, high12, high12, log12, ""},
      {"a last entry above 4 GiB", 2, 0, 0, {},
       "EFI stub: WARNING: Ignoring implausible TPM event log\n"},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      auto& t = fake_tcg2::install(f);
      u64 location = r.location, last = r.last;
      if (!location) {
        // This has to happen inside the loop, as the log must lie in the memory of the firmware
        // made for this row.
        location = reinterpret_cast<u64>(place(f, {id_event, ev}).base);
        last = location + 0x100000000ull;
      }
      t.logs[r.format] = {efi::success, location, last};
      install_tpm_log_table();
      const installed got = installed_table(f);
      const std::string where = std::string(r.what) + ", " + name(w);
      if (w == width::w32) {
        EXPECT_FALSE(got.present) << where;
        EXPECT_EQ(f.console_text(), refused) << where;
        EXPECT_TRUE(f.live_pools.empty()) << where;
        continue;
      }
      EXPECT_EQ(f.console_text(), r.console64) << where;
      // A table is expected exactly where the console stays empty, so the message column also
      // decides whether a table must exist.
      EXPECT_EQ(got.present, r.console64.empty()) << where;
      EXPECT_EQ(got.bytes, r.bytes64) << where;
    }
  }
}

// With no protocol installed the function must return before it allocates, and say nothing, since
// a machine without a TPM is no error.
TEST(TpmLogTable, NoProtocolNoCall) {
  auto& f = fake_efi::make();
  install_tpm_log_table();
  EXPECT_EQ(f.config_table(efi_guids::tpm_log_table), nullptr);
  EXPECT_EQ(f.calls[fake_efi::service::allocate_pool], 0);
  EXPECT_EQ(f.console_text(), "");
}

}  // namespace
