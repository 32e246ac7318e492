/*
 * Runs pci_dma_quiesce against a fake firmware with PCI devices, at both firmware widths, and
 * compares its effects exactly: handles disconnected, configuration words written, console text
 * and pool memory still held. The expected results describe two passes over the handles. The first
 * disconnects drivers of devices off bus 0, except VGA; the second clears bus mastering on PCI
 * bridges. The last test reaches the same code through leave_boot_services, with the option off
 * and on.
 */
#include "image/efi-stub/pci_dma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/efi-stub/memmap.h"
#include "image/efi-stub/options.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_pci_io.h"

namespace {

using fake_efi::width;
const width widths[] = {width::w64, width::w32};
const char* name(width w) { return w == width::w64 ? "64-bit" : "32-bit"; }

// The base class is the high byte and the sub-class the low one. 0x0300 and 0x0380 share base
// class 0x03, so the rows using them show that the VGA exemption looks at the sub-class too.
constexpr u16 nic = 0x0200, vga = 0x0300, other_display = 0x0380, bridge = 0x0604;
constexpr u16 bme = 0x0004;
constexpr u32 command = 0x04, class_code = 0x0A;

const std::string write_failed = "EFI stub: ERROR: Failed to disable PCI busmastering\n";
const std::string locate_failed = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n";

// One device alone on the firmware: whether it loses its driver, and what is written to it.
TEST(PciDmaQuiesce, RulesPerClassAndBus) {
  struct row {
    const char* what;
    fake_pci::device_spec desc;
    // Keyed by configuration offset, so that a row can fail the class read or the command read on
    // its own.
    std::map<u32, efi_status> read_status;
    efi_status location_status;
    bool disconnected;
    // Offset and value of each expected write, in order; an extra write fails the row as well.
    std::vector<std::pair<u32, u16>> writes;
  };
  const efi_status ok = efi::success, bad = efi::device_error;
  // Only bit 0x0004 may change in a written command: 0x0107 becomes 0x0103, and 0x0006 becomes
  // 0x0002. In the row with an unknown location the bridge keeps its driver, yet still loses bus
  // mastering.
  const std::vector<row> rows = {
      {"a device on bus 0 is left alone", {.class_word = nic, .bus = 0}, {}, ok, false, {}},
      {"a device behind a bridge is disconnected", {.class_word = nic, .bus = 1}, {}, ok, true, {}},
      {"a VGA controller behind a bridge keeps its driver", {.class_word = vga, .bus = 2}, {}, ok,
       false, {}},
      {"another display controller is disconnected", {.class_word = other_display, .bus = 2}, {},
       ok, true, {}},
      {"a device whose location is unknown is kept", {.class_word = nic, .bus = 1}, {}, bad, false,
       {}},
      {"a device whose class is unreadable is kept", {.class_word = nic, .bus = 1},
       {{class_code, bad}}, ok, false, {}},
      {"a bridge on bus 0 loses bus mastering", {.class_word = bridge, .command = 0x0107, .bus = 0},
       {}, ok, false, {{command, 0x0103}}},
      {"a bridge off bus 0 is disconnected and loses bus mastering",
       {.class_word = bridge, .command = 0x0007, .bus = 3}, {}, ok, true, {{command, 0x0003}}},
      {"the second pass ignores the location", {.class_word = bridge, .command = 0x0006}, {}, bad,
       false, {{command, 0x0002}}},
      {"a bridge without bus mastering is not written",
       {.class_word = bridge, .command = 0x0003, .bus = 0}, {}, ok, false, {}},
      {"a bridge whose command is unreadable is not written",
       {.class_word = bridge, .command = 0x0007, .bus = 0}, {{command, bad}}, ok, false, {}},
      {"a bus-mastering device that is no bridge is not written",
       {.class_word = nic, .command = 0x0007, .bus = 0}, {}, ok, false, {}},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      auto& bus = fake_pci::install(f);
      auto& d = fake_pci::add_device(f, r.desc);
      d.read_status = r.read_status;
      d.location_status = r.location_status;
      pci_dma_quiesce();
      const std::vector<u64> want = r.disconnected ? std::vector<u64>{d.handle} : std::vector<u64>{};
      EXPECT_EQ(bus.disconnected, want) << r.what << ", " << name(w);
      EXPECT_EQ(d.writes, r.writes) << r.what << ", " << name(w);
      // Holds for the rows with a failing read or location too: those failures are passed over
      // silently.
      EXPECT_EQ(f.console_text(), "") << r.what << ", " << name(w);
      EXPECT_TRUE(f.live_pools.empty()) << r.what << ", " << name(w);
    }
  }
}

// Every driver is stopped before the first bridge stops forwarding, and a failed write does
// not end the walk.
TEST(PciDmaQuiesce, DisconnectsBeforeBridgesAndGoesOnAfterAFailedWrite) {
  for (width w : widths) {
    auto& f = fake_efi::make(w);
    auto& bus = fake_pci::install(f);
    // Bridges and network devices alternate, so a single walk doing both jobs would record w, d,
    // w, d instead of the expected d, d, w, w.
    auto& b1 = fake_pci::add_device(f, {.class_word = bridge, .command = 0x0107});
    auto& nic1 = fake_pci::add_device(f, {.class_word = nic, .bus = 1});
    auto& b2 = fake_pci::add_device(f, {.class_word = bridge, .command = 0x0107, .dev = 2});
    auto& nic2 = fake_pci::add_device(f, {.class_word = nic, .bus = 2});
    // The failed write still appears in the events, and the error text is expected exactly once.
    b1.write_status = efi::device_error;
    pci_dma_quiesce();
    const std::vector<std::pair<char, u64>> order = {
        {'d', nic1.handle}, {'d', nic2.handle}, {'w', b1.handle}, {'w', b2.handle}};
    EXPECT_EQ(bus.events, order) << name(w);
    EXPECT_EQ(b2.config16(command), 0x0103) << name(w);
    EXPECT_EQ(f.console_text(), write_failed) << name(w);
    EXPECT_TRUE(f.live_pools.empty()) << name(w);
  }
}

// The handles are fetched in two calls, a size probe and then the real one, with a pool allocation
// between them. Each scripted list answers the calls of its service in order, and pass leaves a
// call to the fake, so {pass, device_error} fails only the second. A probe that succeeds without a
// buffer means there are no handles, hence no message.
TEST(PciDmaQuiesce, HandleBufferFailures) {
  using fake_efi::pass;
  using fake_efi::service;
  struct row {
    const char* what;
    bool devices;
    std::vector<efi_status> locate, allocate;
    std::string console;
  };
  const std::vector<row> rows = {
      {"no PCI devices", false, {}, {}, ""},
      {"the probe finds nothing to report", true, {efi::success}, {}, ""},
      {"the probe fails", true, {efi::device_error}, {}, locate_failed},
      {"no memory for the handles", true, {}, {efi::out_of_resources},
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
      {"the second call fails", true, {pass, efi::device_error}, {}, locate_failed},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      auto& bus = fake_pci::install(f);
      // A bridge off bus 0 with bus mastering on would be touched by both passes, so an empty
      // event list shows that neither ran.
      if (r.devices) fake_pci::add_device(f, {.class_word = bridge, .command = 0x0107, .bus = 1});
      f.scripted[service::locate_handle] = {r.locate.begin(), r.locate.end()};
      f.scripted[service::allocate_pool] = {r.allocate.begin(), r.allocate.end()};
      pci_dma_quiesce();
      EXPECT_EQ(f.console_text(), r.console) << r.what << ", " << name(w);
      EXPECT_TRUE(bus.events.empty()) << r.what << ", " << name(w);
      // Matters most when the second call fails, since the buffer is already allocated by then.
      EXPECT_TRUE(f.live_pools.empty()) << r.what << ", " << name(w);
    }
  }
}

}  // namespace

// The option decides, and the bridges stop before the final memory map is read.
TEST(PciDmaQuiesce, LeavingBootServicesQuiescesFirstOnlyWithTheOption) {
  for (width w : widths) {
    for (u8 option : {0, 1}) {
      auto& f = fake_efi::make(w);
      f.map = {fake_efi::descriptor(efi::conventional_memory, 0x100000, 0x100)};
      auto& bus = fake_pci::install(f);
      auto& bridge_dev = fake_pci::add_device(f, {.class_word = bridge, .command = 0x0107});
      // Stays -1 if no probe ever sees a PCI event.
      int maps_read_before_write = -1;
      f.before_size_probe = [&](fake_efi::firmware& fw) {
        // The current call is already counted, hence the minus 1: a bridge write seen at the first
        // probe gives 1 - 1 = 0. Only the first sighting is kept, as later probes would raise the
        // number.
        if (maps_read_before_write < 0 && !bus.events.empty())
          maps_read_before_write = fw.calls[fake_efi::service::get_memory_map] - 1;
      };
      stub_opt_disable_pci_dma = option;
      boot_param_block block = {};
      exit_boot_context context = {};
      context.block = &block;
      context.info = &block.efi_system_info;
      EXPECT_EQ(leave_boot_services(f.image_handle(), &context, record_memory_map_info),
                efi::success)
          << name(w);
      // The option is a global, so it is cleared again for whatever test runs next.
      stub_opt_disable_pci_dma = 0;
      if (option) {
        EXPECT_EQ(bridge_dev.config16(command), 0x0103) << name(w);
        EXPECT_EQ(maps_read_before_write, 0) << name(w);
      } else {
        EXPECT_TRUE(bridge_dev.writes.empty()) << name(w);
        EXPECT_TRUE(bus.events.empty()) << name(w);
      }
    }
  }
}
