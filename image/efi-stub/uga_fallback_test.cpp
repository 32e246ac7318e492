#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/efi-stub/device_records.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_uga_draw.h"

namespace {

using fake_efi::width;
const width widths[] = {width::w64, width::w32};
const char* name(width w) { return w == width::w64 ? "64-bit" : "32-bit"; }

// One fake device; status is what its GetMode returns, success unless the row gives another.
struct uga_handle {
  u32 w, h;
  bool on_pci;
  efi_status status = efi::success;
};

display_info expected_display(u16 w, u16 h) {
  display_info d = {};
  // 0 x 0 stands for nothing written: the type, depth and masks must stay zero too.
  if (!w && !h) return d;
  // A literal, so the check does not depend on the constant the code under test uses.
  d.display_type = 0x70;
  d.x_resolution = w;
  d.y_resolution = h;
  d.bits_per_pixel = 32;
  // With these positions the pixel 0x00FF0000 is pure red and 0x000000FF pure blue.
  d.red_mask_size = 8, d.red_field_position = 16;
  d.green_mask_size = 8, d.green_field_position = 8;
  d.blue_mask_size = 8, d.blue_field_position = 0;
  d.rsvd_mask_size = 8, d.rsvd_field_position = 24;
  return d;
}

TEST(UgaDisplayFallback, ChoiceRows) {
  const efi_status bad = efi::device_error;
  struct row {
    const char* what;
    std::vector<uga_handle> handles;
    std::vector<efi_status> handle_protocol;  // scripted HandleProtocol answers, in call order
    u16 w, h;
  };
  const std::vector<row> rows = {
      {"no UGA device", {}, {}, 0, 0},
      {"the one on PCI wins when it comes second", {{800, 600, false}, {1024, 768, true}}, {}, 1024,
       768},
      {"the one on PCI wins when it comes first", {{1024, 768, true}, {800, 600, false}}, {}, 1024,
       768},
      {"neither on PCI: the first", {{800, 600, false}, {1024, 768, false}}, {}, 800, 600},
      {"the first on PCI ends the search", {{640, 480, false}, {800, 600, true}, {1024, 768, true}},
       {}, 800, 600},
      {"a device reporting 0 x 0 leaves the display empty", {{0, 0, true}}, {}, 0, 0},
      {"a failing GetMode is skipped", {{800, 600, true, bad}, {1024, 768, false}}, {}, 1024, 768},
      {"a handle whose UGA interface fails is skipped", {{800, 600, true}, {1024, 768, false}},
       {bad}, 1024, 768},
      // display_info holds 16-bit resolutions: a wider mode cannot be described.
      {"a mode wider than 65535 is skipped", {{0x10000, 600, true}, {1024, 768, false}}, {}, 1024,
       768},
      {"a mode taller than 65535 is skipped", {{1024, 0x10000, true}, {800, 600, false}}, {}, 800,
       600},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      for (const auto& u : r.handles) {
        const u64 h = f.new_handle();
        f.install_protocol(h, efi_guids::uga_draw, fake_uga::make(f, {u.w, u.h, u.status}));
        if (u.on_pci) f.install_protocol(h, efi_guids::pci_io, f.new_record(0xA0, 0x58));
      }
      f.scripted[fake_efi::service::handle_protocol] = {r.handle_protocol.begin(),
                                                        r.handle_protocol.end()};
      boot_param_block block = {};
      uga_display_fallback(&block);
      const display_info want = expected_display(r.w, r.h);
      EXPECT_EQ(block.display.x_resolution, r.w) << r.what << ", " << name(w);
      EXPECT_EQ(block.display.y_resolution, r.h) << r.what << ", " << name(w);
      EXPECT_EQ(std::memcmp(&block.display, &want, sizeof want), 0) << r.what << ", " << name(w);
      EXPECT_TRUE(f.live_pools.empty()) << r.what << ", " << name(w);
      EXPECT_EQ(f.console_text(), "") << r.what << ", " << name(w);
    }
  }
}

TEST(UgaDisplayFallback, HandleBufferFailuresLeaveTheDisplayEmpty) {
  using fake_efi::pass;
  using fake_efi::service;
  for (width w : widths) {
    // The first pair fails the pool allocation. The second lets the first LocateHandle call
    // through and fails the next one.
    for (auto [locate, allocate] :
         std::vector<std::pair<std::vector<efi_status>, std::vector<efi_status>>>{
             {{}, {efi::out_of_resources}}, {{pass, efi::device_error}, {}}}) {
      auto& f = fake_efi::make(w);
      const u64 h = f.new_handle();
      f.install_protocol(h, efi_guids::uga_draw, fake_uga::make(f, {800, 600}));
      f.scripted[service::locate_handle] = {locate.begin(), locate.end()};
      f.scripted[service::allocate_pool] = {allocate.begin(), allocate.end()};
      boot_param_block block = {};
      uga_display_fallback(&block);
      const display_info empty = {};
      EXPECT_EQ(std::memcmp(&block.display, &empty, sizeof empty), 0) << name(w);
      EXPECT_TRUE(f.live_pools.empty()) << name(w);
      EXPECT_EQ(f.console_text(), "") << name(w);
    }
  }
}

}  // namespace
