#pragma once
// A fake EFI_UGA_DRAW_PROTOCOL on the fake firmware, in its width: GetMode answers with the
// mode and status given.
#include "testing/fakes/fake_firmware.h"

namespace fake_uga {

struct mode {
  u32 width = 0, height = 0;
  efi_status status = efi::success;
};

// The protocol's record, reporting `m`; install it on a handle with f.install_protocol.
u64 make(fake_efi::firmware& f, const mode& m);

}  // namespace fake_uga
