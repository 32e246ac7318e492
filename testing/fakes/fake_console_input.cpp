/*
 * Puts scripted event, timer and key services into the firmware's tables. The installed functions
 * share ownership of one fake_console_input, so it lives as long as the firmware keeps them, even
 * if the test drops its pointer. Calls are logged before a scripted status is returned, so failed
 * ones show up too.
 */
#include "testing/fakes/fake_console_input.h"

#include <cstdio>
#include <cstring>

namespace fake_efi {
namespace {

// Zero comes out as "0x0", which expected call strings must match.
std::string hex(u64 v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
  return t;
}

}  // namespace

std::shared_ptr<fake_console_input> install_console_input(firmware& f) {
  auto c = std::make_shared<fake_console_input>();
  const u64 con_in = reinterpret_cast<u64>(f.con_in);
  // EFI_SIMPLE_TEXT_INPUT_PROTOCOL: Reset, ReadKeyStroke, WaitForKey.
  f.set_member(con_in, 0x10, 0x08, fake_console_input::wait_for_key_event);
  f.set_fn(con_in, 0x08, 0x04, {arg::p, arg::p}, [c](const args& a) -> efi_status {
    c->calls.push_back("ReadKeyStroke");
    if (c->read_key_status != efi::success) return c->read_key_status;
    // An EFI_INPUT_KEY is a 16-bit scan code followed by a 16-bit character; together they are the
    // four bytes copied.
    const u16 key[2] = {0, 'y'};
    std::memcpy(a.ptr<u8>(1), key, 4);
    return efi::success;
  });
  // CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event)
  f.set_boot_service(0x50, 0x34, {arg::n, arg::n, arg::p, arg::p, arg::p},
                     [c, &f](const args& a) -> efi_status {
                       c->calls.push_back("CreateEvent " + hex(a[0]) + " " + hex(a[1]) + " " +
                                          hex(a[2]) + " " + hex(a[3]));
                       if (c->create_status != efi::success) return c->create_status;
                       // The handle stays the same from call to call unless the test changes
                       // next_event.
                       f.put_uintn(a[4], c->next_event);
                       return efi::success;
                     });
  // SetTimer(Event, Type, TriggerTime): the time is a UINT64.
  f.set_boot_service(0x58, 0x38, {arg::n, arg::n, arg::q}, [c](const args& a) -> efi_status {
    c->calls.push_back("SetTimer " + hex(a[0]) + " " + hex(a[1]) + " " + std::to_string(a[2]));
    return c->set_timer_status;
  });
  // WaitForEvent(NumberOfEvents, Event array, Index)
  f.set_boot_service(0x60, 0x3C, {arg::n, arg::p, arg::p}, [c, &f](const args& a) -> efi_status {
    std::string call = "WaitForEvent";
    // Array entries are 4 or 8 bytes apart by the firmware's width. The cap of 8 keeps a wild
    // count from reading far past the array.
    for (u64 i = 0; i < a[0] && i < 8; ++i) call += " " + hex(f.get_uintn(a[1] + i * f.uintn_size()));
    c->calls.push_back(call);
    if (c->wait_status != efi::success) return c->wait_status;
    // The index assumes the key event comes first in the stub's array and the timer second.
    f.put_uintn(a[2], c->key_pressed ? 0 : 1);
    return efi::success;
  });
  // CloseEvent(Event)
  f.set_boot_service(0x70, 0x44, {arg::n}, [c](const args& a) -> efi_status {
    c->calls.push_back("CloseEvent " + hex(a[0]));
    return efi::success;
  });
  // Stall(Microseconds)
  f.set_boot_service(0xF8, 0x88, {arg::n}, [c](const args& a) -> efi_status {
    c->calls.push_back("Stall " + std::to_string(a[0]));
    return efi::success;
  });
  return c;
}

}  // namespace fake_efi
