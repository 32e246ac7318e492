/*
 * Puts a TCG2 protocol record with two working methods on the fake firmware. Both handlers hold a
 * reference to one file-wide state object: the test fills in its answers after install, and the
 * handlers read them at call time and add what they were asked.
 */
#include "testing/fakes/fake_tcg2.h"

#include <cstring>
#include <memory>

namespace fake_tcg2 {
namespace {

std::unique_ptr<tcg2> current;

// EFI_TCG2_PROTOCOL members, from the TCG EFI protocol standard.
constexpr u16 get_event_log64 = 0x08, get_event_log32 = 0x04;
constexpr u16 hash_log_extend_event64 = 0x10, hash_log_extend_event32 = 0x08;
constexpr u32 record_size64 = 0x38, record_size32 = 0x1C;

}  // namespace

tcg2& install(fake_efi::firmware& f) {
  using fake_efi::arg;
  // This frees the previous install's state, so references to it and handlers bound to it must not
  // be used afterwards.
  current = std::make_unique<tcg2>();
  tcg2& t = *current;
  t.record = f.new_record(record_size64, record_size32);
  // GetEventLog(This, Format, *Location, *LastEntry, *Truncated): the addresses are 8 bytes
  // in both widths.
  f.set_fn(t.record, get_event_log64, get_event_log32, {arg::p, arg::n, arg::p, arg::p, arg::p},
           [&t](const fake_efi::args& a) -> efi_status {
             const u32 format = static_cast<u32>(a[1]);
             t.formats_asked.push_back(format);
             auto it = t.logs.find(format);
             // An unlisted format has been recorded by now, but the three outputs stay unwritten.
             if (it == t.logs.end()) return efi::invalid_parameter;
             std::memcpy(a.ptr<u64>(2), &it->second.location, 8);
             std::memcpy(a.ptr<u64>(3), &it->second.last_entry, 8);
             *a.ptr<u8>(4) = 0;
             return it->second.status;
           });
  // HashLogExtendEvent(This, UINT64 Flags, EFI_PHYSICAL_ADDRESS Data, UINT64 Length, *Event).
  f.set_fn(t.record, hash_log_extend_event64, hash_log_extend_event32,
           {arg::p, arg::q, arg::q, arg::q, arg::p}, [&t](const fake_efi::args& a) -> efi_status {
             const u8* e = a.ptr<u8>(4);
             u32 size;
             std::memcpy(&size, e, 4);
             // The event's leading Size counts the whole structure, itself included, so e + size
             // is its end.
             t.measured.push_back({a[1], a[2], a[3], std::vector<u8>(e, e + size)});
             return t.hash_status;
           });
  f.install_protocol(f.new_handle(), efi_guids::tcg2, t.record);
  return t;
}

}  // namespace fake_tcg2
