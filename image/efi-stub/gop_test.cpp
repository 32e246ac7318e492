/*
 * Runs the graphics set-up and the key wait against a fake firmware and compares the results with
 * tables of expected ones. A test installs fake devices or a fake console input, stores a request
 * by parsing an option value, then calls the code and looks at display_info, the SetMode calls,
 * the console text and the pools still allocated. The fake firmware, the parsed request and the
 * log threshold are globals shared by the whole program, so a table loop resets them before it
 * installs anything for the next row. Installing or parsing before the reset would lose that row's
 * set-up.
 */
#include "image/efi-stub/gop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/efi-stub/efifb_option.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "testing/fakes/fake_console_input.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_gop.h"

namespace {

using fake_efi::gop_device_spec;
using fake_efi::gop_mode;
using fake_efi::service;
using fake_efi::width;

// Short names for the tables below. Here mask is the number of the bit-mask pixel format, not a
// mask value.
constexpr u32 rgb = gop_format::rgb, bgr = gop_format::bgr, mask = gop_format::bitmask,
              blt = gop_format::blt_only;

// Leaves the masks and the pixels per scan line at their defaults. The expected line length is
// then width times pixel size, as in 640 * 4 = 2560 bytes.
gop_mode plain(u32 w, u32 h, u32 format) { return {w, h, format}; }
// The depth of such a mode comes from its masks: 0xF800, 0x07E0 and 0x001F with x = 0 make 16
// bits, and three 8-bit masks with x = 0 make 24, where plain rgb or bgr counts as 32.
gop_mode masked(u32 w, u32 h, u32 r, u32 g, u32 b, u32 x) { return {w, h, mask, r, g, b, x}; }

// The parameter is the firmware's pointer width, so a failure in one width only points at record
// layouts or at how arguments are passed.
struct Gop : ::testing::TestWithParam<width> {
  void SetUp() override { reset(); }
  // SetUp runs once per test, not once per table row, so the loops call this themselves. It
  // replaces the fake firmware, which means that devices have to be installed again afterwards.
  void reset() {
    fake_efi::make(GetParam());
    stub_log_threshold = 7;
    // apply_request reads this global. Without the clearing, a row that parses no request would
    // act on the one left by an earlier row or test.
    efifb_request = {};
    // Clears padding as well as fields, which lets DeviceChoice compare the whole record byte by
    // byte to show that nothing was written.
    std::memset(&d, 0, sizeof d);
  }
  fake_efi::firmware& fw() { return fake_efi::fw(); }

  // As the main flow calls it: the size probe, then the set-up.
  efi_status setup() {
    // With size 0 and no buffer the firmware can only answer EFI_BUFFER_TOO_SMALL and store the
    // bytes needed, 16 for two handles in 64-bit firmware and 8 in 32-bit. That number becomes
    // handles_size.
    u64 size = 0;
    const efi_status probe =
        efi_locate_handle(efi::by_protocol, &efi_guids::graphics_output, &size, nullptr);
    // Another status means there is no size to go on with, so it is returned and the set-up is not
    // entered.
    if (probe != efi::buffer_too_small) return probe;
    return gop_display_setup(&d, &efi_guids::graphics_output, size);
  }
  std::string geometry() const {
    return std::to_string(d.x_resolution) + "x" + std::to_string(d.y_resolution) + "x" +
           std::to_string(d.bits_per_pixel);
  }
  // Every QueryMode record and the handle buffer went back to the pool.
  void expect_nothing_left(const fake_efi::fake_gop& g) {
    // Looks at the mode records one by one first, so that a leak of this kind is named; the check
    // of the whole pool set then covers the handle buffer too.
    for (void* p : g.handed_out) EXPECT_FALSE(fw().live_pools.count(p)) << "a mode record kept";
    EXPECT_TRUE(fw().live_pools.empty());
  }

  display_info d;
};

// The device: the first usable one that is the console's output device, else the first usable
// one; a current mode of PixelBltOnly disqualifies a device whatever else it carries.
TEST_P(Gop, DeviceChoice) {
  const gop_mode usable = plain(800, 600, bgr), only_blt = plain(800, 600, blt);
  struct dev {
    gop_mode current;
    bool console_out;
    bool console_out_null = false;  // the marker protocol carries no interface
  };
  struct row {
    const char* what;
    std::vector<dev> devices;
    // An int used as a flag: nonzero scripts one failing HandleProtocol answer.
    int first_handle_protocol_fails;  // 1: HandleProtocol of the first device fails
    int chosen;                       // index, or -1: EFI_NOT_FOUND
    u64 over_report = 0;              // bytes LocateHandle claims past the buffer's end
  };
  // Two rows need a closer look. The NULL interface still wins because choose_device tests only
  // the status of the console-out lookup, not the pointer it returns. In "blt-only remembered
  // never" device 0 fails the format test before it can be kept as the first usable one, so the
  // fallback is device 1.
  const row rows[] = {
      {"console out preferred", {{usable, false}, {usable, true}}, 0, 1},
      {"console out with a NULL interface preferred", {{usable, false}, {usable, true, true}}, 0, 1},
      {"first console out wins", {{usable, true}, {usable, true}}, 0, 0},
      {"first usable without console out", {{usable, false}, {usable, false}}, 0, 0},
      {"blt-only console out passed over", {{only_blt, true}, {usable, false}}, 0, 1},
      {"blt-only remembered never", {{only_blt, false}, {usable, false}, {usable, false}}, 0, 1},
      {"only blt-only", {{only_blt, true}}, 0, -1},
      {"protocol refused", {{usable, true}, {usable, false}}, 1, 1},
      {"format of no kind", {{plain(800, 600, 0xFFFFFFFF), true}, {usable, false}}, 0, 1},
      // Only the handles the buffer holds are read (the address sanitizer watches its end).
      {"LocateHandle claims more than the buffer holds", {{usable, false}, {usable, false}}, 0, 0,
       2 * 8},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    std::vector<std::shared_ptr<fake_efi::fake_gop>> gops;
    for (size_t i = 0; i < r.devices.size(); ++i) {
      gop_device_spec s;
      s.modes = {r.devices[i].current};
      // Gives each device its own base address, so the address found in display_info tells which
      // device was chosen: 0x80000000 for index 0, 0x81000000 for index 1.
      s.framebuffer_base = 0x80000000 + 0x1000000 * i;
      s.console_out = r.devices[i].console_out;
      s.console_out_null = r.devices[i].console_out_null;
      gops.push_back(fake_efi::install_gop(fw(), s));
    }
    // The single scripted answer meets the first HandleProtocol call, the one that asks device 0
    // for the graphics protocol. The calls after it are answered normally, so device 1 is taken.
    if (r.first_handle_protocol_fails) fw().scripted[service::handle_protocol] = {efi::unsupported};
    // Neither device in the row that uses this is a console output, so choose_device walks to the
    // end of the handles. A count taken from the inflated size, without the clamp to handles_size,
    // would take it past the buffer.
    fw().locate_handle_over_report = r.over_report;
    const efi_status s = setup();
    if (r.chosen < 0) {
      EXPECT_EQ(s, efi::not_found);
      display_info zero;
      std::memset(&zero, 0, sizeof zero);
      EXPECT_EQ(std::memcmp(&d, &zero, sizeof d), 0) << "display_info untouched";
    } else {
      EXPECT_EQ(s, efi::success);
      EXPECT_EQ(d.phys_base_ptr_lo, 0x80000000u + 0x1000000u * r.chosen);
      EXPECT_EQ(d.display_type, display::type_efi_framebuffer);
    }
    EXPECT_TRUE(fw().live_pools.empty()) << "the handle buffer is freed";
  }
}

TEST_P(Gop, HandleBufferFailures) {
  fake_efi::install_gop(fw(), {.modes = {plain(800, 600, bgr)}});
  // The size probe allocates nothing, so this failure meets the handle buffer's allocation inside
  // gop_display_setup.
  fw().scripted[service::allocate_pool] = {efi::out_of_resources};
  EXPECT_EQ(setup(), efi::out_of_resources);
  // LocateHandle is called twice per set-up. The probe has to pass, and the second call, which
  // fills the buffer, fails while the buffer is allocated; the empty pool set below shows that
  // this path frees it.
  fw().scripted[service::locate_handle] = {fake_efi::pass, efi::device_error};
  EXPECT_EQ(setup(), efi::device_error);
  EXPECT_TRUE(fw().live_pools.empty());
  EXPECT_EQ(d.display_type, 0);
}

// What the current mode record says reaches display_info, above 4 GiB and in bit-mask layout.
TEST_P(Gop, CurrentModeDescribed) {
  struct row {
    const char* what;
    gop_mode mode;
    u64 base;
    std::string geometry;
    u16 line_bytes;
    u32 caps, base_hi;
    u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, x_size, x_pos;
  };
  // The eighth value of a mode is its pixels per scan line, which may exceed the width: 1056 * 4 =
  // 4224 bytes for the first row and 648 * 2 = 1296 for the 565 one. In the last row the base is
  // 0x40C0000000, so the high half is 0x40 and framebuffer_caps gains bit 1, giving 3.
  const row rows[] = {
      {"bgr", {1024, 768, bgr, 0, 0, 0, 0, 1056}, 0xC0000000, "1024x768x32", 4224, 1, 0,
       8, 16, 8, 8, 8, 0, 8, 24},
      {"rgb", plain(640, 480, rgb), 0xC0000000, "640x480x32", 2560, 1, 0, 8, 0, 8, 8, 8, 16, 8, 24},
      {"565", {640, 480, mask, 0xF800, 0x07E0, 0x001F, 0, 648}, 0xC0000000, "640x480x16", 1296,
       1, 0, 5, 11, 6, 5, 5, 0, 0, 0},
      {"above 4 GiB", plain(1280, 800, bgr), 0x4000000000ull + 0xC0000000, "1280x800x32", 5120,
       3, 0x40, 8, 16, 8, 8, 8, 0, 8, 24},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    fake_efi::install_gop(fw(), {.modes = {r.mode}, .framebuffer_base = r.base});
    ASSERT_EQ(setup(), efi::success);
    EXPECT_EQ(geometry(), r.geometry);
    EXPECT_EQ(d.bytes_per_scanline, r.line_bytes);
    // The size counts the padding at the end of each line: 768 * 4224 = 3244032 bytes for the
    // first row.
    EXPECT_EQ(d.framebuffer_size, u32{d.y_resolution} * r.line_bytes);
    EXPECT_EQ(d.framebuffer_caps, r.caps);
    EXPECT_EQ(d.phys_base_ptr_hi, r.base_hi);
    EXPECT_EQ(d.phys_base_ptr_lo, static_cast<u32>(r.base));
    // Pairs of size and position, in the order of the row's fields. For 565, red mask 0xF800 is 5
    // bits starting at bit 11, and the absent fourth mask gives 0 and 0.
    const u8 want[8] = {r.red_size, r.red_pos, r.green_size, r.green_pos,
                        r.blue_size, r.blue_pos, r.x_size, r.x_pos};
    const u8 got[8] = {d.red_mask_size, d.red_field_position, d.green_mask_size,
                       d.green_field_position, d.blue_mask_size, d.blue_field_position,
                       d.rsvd_mask_size, d.rsvd_field_position};
    EXPECT_EQ(std::memcmp(want, got, 8), 0);
  }
}

// The request against one device's list: which mode is set, what is described, what is said.
TEST_P(Gop, Requests) {
  // The order matters, since the searches run by mode number: 1 and 2 differ only in format, and
  // 5, 6 and 7 share the area 921600.
  const std::vector<gop_mode> modes = {
      plain(800, 600, bgr),                            // 0
      plain(1024, 768, rgb),                           // 1
      plain(1024, 768, bgr),                           // 2
      masked(640, 480, 0xF800, 0x07E0, 0x001F, 0),     // 3: depth 16
      plain(1600, 1200, blt),                          // 4: the largest, but unusable
      masked(1280, 720, 0xFF0000, 0xFF00, 0xFF, 0),    // 5: 921600 pixels, depth 24
      plain(1280, 720, bgr),                           // 6: the same area, depth 32
      plain(960, 960, rgb),                            // 7: the same area and depth
  };
  struct row {
    const char* request;
    u32 current;
    std::vector<u32> query_fails;
    efi_status set_status;
    // The numbers passed to SetMode, refused calls included. Empty means that the current mode was
    // kept without a call.
    std::vector<u32> set_calls;
    std::string geometry;
    std::string console;
  };
  const efi_status ok = efi::success;
  // "auto" from mode 0 goes 480000 pixels, 786432 at mode 1, 921600 at mode 5 with depth 24, then
  // mode 6 on depth 32; mode 7 only ties and loses. From mode 7 the same tie keeps mode 7, as the
  // current mode is the first best. With mode 6 unanswered, mode 7 beats mode 5 on depth.
  const row rows[] = {
      {"", 0, {}, ok, {}, "800x600x32", ""},
      {"mode=1", 0, {}, ok, {1}, "1024x768x32", ""},
      {"mode=0", 0, {}, ok, {}, "800x600x32", ""},
      {"mode=8", 0, {}, ok, {}, "800x600x32", "EFI stub: ERROR: Requested mode is invalid\n"},
      {"mode=4", 0, {}, ok, {}, "800x600x32", "EFI stub: ERROR: Invalid PixelFormat\n"},
      {"mode=2", 0, {2}, ok, {}, "800x600x32", "EFI stub: ERROR: Couldn't get mode information\n"},
      {"1024x768", 0, {}, ok, {1}, "1024x768x32", ""},
      {"1024x768-bgr", 0, {}, ok, {2}, "1024x768x32", ""},
      {"1024x768", 0, {1}, ok, {2}, "1024x768x32", ""},
      {"640x480-16", 0, {}, ok, {3}, "640x480x16", ""},
      {"1280x720-24", 0, {}, ok, {5}, "1280x720x24", ""},
      {"640x480-32", 0, {}, ok, {}, "800x600x32", "EFI stub: ERROR: Couldn't find requested mode\n"},
      {"1600x1200", 0, {}, ok, {}, "800x600x32", "EFI stub: ERROR: Couldn't find requested mode\n"},
      {"800x600", 0, {}, ok, {}, "800x600x32", ""},
      {"1024x768-rgb", 1, {}, ok, {}, "1024x768x32", ""},
      // The largest area; an equal area wins only with more bits per pixel.
      {"auto", 0, {}, ok, {6}, "1280x720x32", ""},
      {"auto", 5, {}, ok, {6}, "1280x720x32", ""},
      {"auto", 6, {}, ok, {}, "1280x720x32", ""},
      {"auto", 7, {}, ok, {}, "960x960x32", ""},
      {"auto", 0, {6}, ok, {7}, "960x960x32", ""},
      // A refused SetMode: the mode the firmware still reports is described.
      {"mode=1", 0, {}, efi::device_error, {1}, "800x600x32",
       "EFI stub: ERROR: Failed to set requested mode\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.request) + " from mode " + std::to_string(r.current));
    reset();
    auto g = fake_efi::install_gop(fw(), {.modes = modes, .current = r.current});
    g->query_fails.insert(r.query_fails.begin(), r.query_fails.end());
    g->set_mode_status = r.set_status;
    parse_efifb_value(r.request);
    // A request that cannot be met is not an error of the set-up: it logs a line, describes the
    // current mode and still returns EFI_SUCCESS.
    EXPECT_EQ(setup(), efi::success);
    EXPECT_EQ(g->set_mode_calls, r.set_calls);
    EXPECT_EQ(geometry(), r.geometry);
    EXPECT_EQ(fw().console_text(), r.console);
    expect_nothing_left(*g);
  }
}

// A firmware whose mode records are shorter than the standard one: nothing past them is read
// (the address sanitizer watches the pool's end), and the missing fields after PixelFormat
// count as 0. A record that ends before PixelFormat's last byte answers nothing: that mode's
// QueryMode failed, and its record still goes back to the pool.
TEST_P(Gop, ShortModeRecords) {
  // Mode 1 is the larger one but unusable. If a record without its format were accepted with
  // zeroes filled in, the format would read as 0, which is rgb, and "auto" would switch to
  // 1600x1200.
  const std::vector<gop_mode> bgr_then_blt = {plain(800, 600, bgr), plain(1600, 1200, blt)};
  struct row {
    const char* what;
    std::vector<gop_mode> modes;
    u32 query_size;
    const char* request;
    std::vector<u32> set_calls;
    std::string geometry;
    std::string console;
  };
  // PixelFormat starts at offset 12 and takes 4 bytes, so 16 is the smallest size that counts as
  // an answer, and 15 is already too short.
  const row rows[] = {
      {"through PixelFormat", {plain(800, 600, bgr), plain(1024, 768, rgb), plain(1280, 1024, bgr)},
       16, "auto", {2}, "1280x1024x32", ""},
      {"before PixelFormat, auto", bgr_then_blt, 12, "auto", {}, "800x600x32", ""},
      {"before PixelFormat, by number", bgr_then_blt, 12, "mode=1", {}, "800x600x32",
       "EFI stub: ERROR: Couldn't get mode information\n"},
      {"one byte short of PixelFormat", bgr_then_blt, 15, "mode=1", {}, "800x600x32",
       "EFI stub: ERROR: Couldn't get mode information\n"},
      {"no size at all", bgr_then_blt, 0, "mode=1", {}, "800x600x32",
       "EFI stub: ERROR: Couldn't get mode information\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    auto g = fake_efi::install_gop(fw(), {.modes = r.modes});
    g->query_size = r.query_size;
    parse_efifb_value(r.request);
    ASSERT_EQ(setup(), efi::success);
    EXPECT_EQ(g->set_mode_calls, r.set_calls);
    EXPECT_EQ(geometry(), r.geometry);
    EXPECT_EQ(fw().console_text(), r.console);
    if (r.set_calls.empty()) {
      // Still the current mode, blue-green-red.
      EXPECT_EQ(d.blue_field_position, 0);
      EXPECT_EQ(d.red_field_position, 16);
      // 800 pixels of 4 bytes. The description is read from the device's current mode record, not
      // through QueryMode, so the short answers do not affect it.
      EXPECT_EQ(d.bytes_per_scanline, 3200);
    }
    expect_nothing_left(*g);
  }
}

TEST_P(Gop, ModeList) {
  auto g = fake_efi::install_gop(
      fw(), {.modes = {plain(800, 600, bgr), plain(1024, 768, rgb),
                       masked(640, 480, 0xF800, 0x07E0, 0x001F, 0), plain(1600, 1200, blt),
                       plain(320, 200, 7), plain(2048, 2048, bgr)},
             .current = 1});
  // Mode 5 gets no line in the list, yet the heading still says 0-5 because it comes from
  // max_mode.
  g->query_fails = {5};
  auto in = fake_efi::install_console_input(fw());
  parse_efifb_value("list");
  ASSERT_EQ(setup(), efi::success);
  // The depth is printed for the bit-mask format alone; elsewhere it is 0, which "%.0hhu" prints
  // as nothing. Format 7 has no name and shows as xxx.
  EXPECT_EQ(fw().console_text(),
            "Available graphics modes are 0-5\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "Mode   0   : Resolution 800x600-bgr\n"
            "Mode   1 * : Resolution 1024x768-rgb\n"
            "Mode   2   : Resolution 640x480-16\n"
            "Mode   3  -: Resolution 1600x1200-blt\n"
            "Mode   4  -: Resolution 320x200-xxx\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  EXPECT_TRUE(g->set_mode_calls.empty());
  EXPECT_EQ(geometry(), "1024x768x32");
  ASSERT_FALSE(in->calls.empty());
  // SetTimer counts in units of 100 ns, so the 10000000 microseconds of the list's wait arrive
  // multiplied by 10.
  EXPECT_EQ(in->calls[1], "SetTimer 0x7001 0x2 100000000");
  expect_nothing_left(*g);

  // A key read that fails costs a fixed wait.
  reset();
  fake_efi::install_gop(fw(), {.modes = {plain(800, 600, bgr)}});
  in = fake_efi::install_console_input(fw());
  // Makes WaitForEvent fail, a result that is neither a key nor a timeout and so leads list_modes
  // to its error line and the fixed delay.
  in->wait_status = efi::invalid_parameter;
  parse_efifb_value("list");
  ASSERT_EQ(setup(), efi::success);
  const std::string text = fw().console_text();
  EXPECT_NE(text.find("(or wait 10 seconds)\n"
                      "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"),
            std::string::npos)
      << text;
  // Stall takes microseconds, so the same 10 seconds appear here without the factor of 10. It is
  // the last call because the event is closed before wait_key_or_timeout returns.
  EXPECT_EQ(in->calls.back(), "Stall 10000000");
}

// The key wait: the timer and the key in this order, the event closed on every path after it
// was made, and a timer that cannot be set taken as a wait that timed out.
TEST_P(Gop, WaitKeyOrTimeout) {
  struct row {
    const char* what;
    bool con_in;
    efi_status create, set_timer, wait, read;
    bool key;
    efi_status result;
    std::vector<std::string> calls;
  };
  const efi_status ok = efi::success;
  // The key's event 0x4b45 comes before the timer 0x7001 in the array, and the code relies on
  // that: index 0 means a key. The trigger time is 500000000 * 10 = 5000000000, or 1 in the high
  // slot and 705032704 in the low one.
  const std::string create = "CreateEvent 0x80000000 0x0 0x0 0x0",
                    timer = "SetTimer 0x7001 0x2 5000000000", wait = "WaitForEvent 0x4b45 0x7001",
                    close = "CloseEvent 0x7001";
  // In "no timer" a key is pressed but the result is still a timeout, since a plain Stall replaces
  // the wait and no key is read. "no event" ends after CreateEvent, as there is nothing to close.
  const row rows[] = {
      {"key", true, ok, ok, ok, ok, true, ok, {create, timer, wait, "ReadKeyStroke", close}},
      {"timer", true, ok, ok, ok, ok, false, efi::timeout, {create, timer, wait, close}},
      {"key unread", true, ok, ok, ok, efi::not_ready, true, efi::not_ready,
       {create, timer, wait, "ReadKeyStroke", close}},
      {"wait fails", true, ok, ok, efi::invalid_parameter, ok, false, efi::invalid_parameter,
       {create, timer, wait, close}},
      {"no event", true, efi::out_of_resources, ok, ok, ok, false, efi::out_of_resources, {create}},
      {"no timer", true, ok, efi::invalid_parameter, ok, ok, true, efi::timeout,
       {create, timer, "Stall 500000000", close}},
      {"no console input", false, ok, ok, ok, ok, true, efi::unsupported, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    auto in = fake_efi::install_console_input(fw());
    in->create_status = r.create;
    in->set_timer_status = r.set_timer;
    in->wait_status = r.wait;
    in->read_key_status = r.read;
    in->key_pressed = r.key;
    // Zeroes ConIn, at offset 0x30 in the 64-bit system table and 0x24 in the 32-bit one. The wait
    // then returns before it creates an event, hence the empty call list.
    if (!r.con_in) fw().set_member(fw().system_table_address(), 0x30, 0x24, 0);
    efi_input_key key{0, 0};
    // 500 s: a trigger time past 32 bits, which 32-bit firmware takes in two slots.
    EXPECT_EQ(wait_key_or_timeout(500000000, &key), r.result);
    EXPECT_EQ(in->calls, r.calls);
    // Only a successful ReadKeyStroke fills in the key, so the other rows have no character to
    // compare.
    if (r.result == ok) {
      EXPECT_EQ(key.unicode_char, u'y');
    }
  }
}

// Runs the whole set twice. The 32-bit run covers 4-byte handles and members, and UINT64 arguments
// split over two slots.
INSTANTIATE_TEST_SUITE_P(BothWidths, Gop, ::testing::Values(width::w64, width::w32),
                         [](const auto& i) { return i.param == width::w64 ? "w64" : "w32"; });

}  // namespace
