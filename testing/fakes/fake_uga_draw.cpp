/*
 * Builds a UGA draw record whose GetMode reports a fixed mode at 32 bits per pixel and 60 Hz. The
 * record is returned without being put on a handle, and SetMode and Blt get no handler here.
 */
#include "testing/fakes/fake_uga_draw.h"

#include <cstring>

namespace fake_uga {
namespace {
// EFI_UGA_DRAW_PROTOCOL: GetMode, SetMode, Blt.
constexpr u16 get_mode64 = 0x00, get_mode32 = 0x00;
constexpr u32 record_size64 = 0x18, record_size32 = 0x0C;
}  // namespace

u64 make(fake_efi::firmware& f, const mode& m) {
  using fake_efi::arg;
  const u64 record = f.new_record(record_size64, record_size32);
  // GetMode(This, *HorizontalResolution, *VerticalResolution, *ColorDepth, *RefreshRate)
  f.set_fn(record, get_mode64, get_mode32, {arg::p, arg::p, arg::p, arg::p, arg::p},
           [m](const fake_efi::args& a) -> efi_status {
             // On a failing status the four outputs stay untouched. The handler holds its own copy
             // of the mode, so the caller's may go away.
             if (m.status != efi::success) return m.status;
             const u32 depth = 32, refresh = 60;
             std::memcpy(a.ptr<u32>(1), &m.width, 4);
             std::memcpy(a.ptr<u32>(2), &m.height, 4);
             std::memcpy(a.ptr<u32>(3), &depth, 4);
             std::memcpy(a.ptr<u32>(4), &refresh, 4);
             return efi::success;
           });
  return record;
}

}  // namespace fake_uga
