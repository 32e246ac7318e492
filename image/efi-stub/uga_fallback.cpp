#include "image/efi-stub/device_records.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/handle_buffer.h"
#include "image/efi-stub/pci_io.h"

namespace {

struct uga_mode {
  u32 width = 0, height = 0;
};

// The current mode of a UGA interface; false when the device has none that display_info
// can describe (its resolutions are 16-bit).
bool uga_mode_of(u64 uga, uga_mode* mode) {
  u32 w = 0, h = 0, depth = 0, refresh = 0;
  if (efi::failed(efi_call_member(uga, efi_uga_draw::get_mode, uga, &w, &h, &depth, &refresh)))
    return false;
  if (w > 0xFFFF || h > 0xFFFF) return false;
  *mode = {w, h};
  return true;
}

// A UGA device on a PCI device wins at once; otherwise the first one that answers.
uga_mode choose_mode(const located_handles& handles) {
  uga_mode chosen;
  bool have_one = false;
  for (u64 i = 0; i < handles.count; ++i) {
    const u64 handle = handle_at(handles, i);
    u64 uga = 0;
    if (efi::failed(efi_handle_protocol(handle, &efi_guids::uga_draw, &uga))) continue;
    u64 pci = 0;
    efi_handle_protocol(handle, &efi_guids::pci_io, &pci);
    uga_mode mode;
    if (!uga_mode_of(uga, &mode)) continue;
    if (have_one && !pci) continue;
    chosen = mode;
    if (pci) break;
    have_one = true;
  }
  return chosen;
}

}  // namespace

extern "C" void uga_display_fallback(boot_param_block* block) {
  located_handles handles = locate_handles(&efi_guids::uga_draw);
  if (handles.failed != handle_step::done) return;
  const uga_mode mode = choose_mode(handles);
  if (mode.width || mode.height) {
    display_info& d = block->display;
    d.display_type = display::type_efi_framebuffer;
    d.x_resolution = static_cast<u16>(mode.width);
    d.y_resolution = static_cast<u16>(mode.height);
    d.bits_per_pixel = 32;
    // 32-bit pixels, blue in the lowest byte.
    d.red_mask_size = 8;
    d.red_field_position = 16;
    d.green_mask_size = 8;
    d.green_field_position = 8;
    d.blue_mask_size = 8;
    d.blue_field_position = 0;
    d.rsvd_mask_size = 8;
    d.rsvd_field_position = 24;
  }
  release_handles(handles);
}
