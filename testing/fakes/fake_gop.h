#pragma once
// A fake graphics output protocol on the fake firmware: a device with a list of modes, its
// current mode in a mode record of the firmware's width, QueryMode answers in pool memory the
// caller must free, and SetMode that switches the record over.
#include <memory>
#include <set>
#include <vector>

#include "image/efi-stub/efi.h"
#include "testing/fakes/fake_firmware.h"

namespace fake_efi {

struct gop_mode {
  u32 width, height, pixel_format;
  u32 red_mask = 0, green_mask = 0, blue_mask = 0, reserved_mask = 0;
  u32 pixels_per_line = 0;  // 0: the width
};

struct fake_gop {
  u64 handle = 0, record = 0, mode_record = 0, info_record = 0;
  std::vector<gop_mode> modes;
  u32 current = 0;
  u64 framebuffer_base = 0;
  std::vector<u32> set_mode_calls, query_calls;
  std::set<u32> query_fails;  // modes whose QueryMode answers EFI_DEVICE_ERROR
  efi_status set_mode_status = efi::success;
  u32 query_size = 36;  // the size of QueryMode's records, and the size it reports
  std::set<void*> handed_out;  // every QueryMode record, for the test to see them freed
};

struct gop_device_spec {
  std::vector<gop_mode> modes;
  u32 current = 0;
  u64 framebuffer_base = 0x80000000;
  bool console_out = false;  // the handle also carries the console-out device protocol
  bool console_out_null = false;  // ... with a NULL interface, as firmware installs it
};

// Installs one device on a handle of its own, in creation order.
std::shared_ptr<fake_gop> install_gop(firmware& f, const gop_device_spec& desc);

// The standard GUIDs the fake installs under, written here rather than taken from the stub.
inline constexpr efi_guid gop_protocol_guid = {0x9042a9de, 0x23dc, 0x4a38,
                                               {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

}  // namespace fake_efi
