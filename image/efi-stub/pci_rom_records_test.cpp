/*
 * Runs the option ROM recorder against fake firmware in both pointer widths, then checks the chain
 * it built, the pools still allocated and the console text. A case installs the fake PCI service,
 * adds devices, calls the recorder on a local parameter block and reads the records back through
 * host pointers. The fixture switches the fake physical memory to passthrough for this, because
 * the chain's addresses are host addresses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "image/efi-stub/device_records.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_pci_io.h"

namespace {

using fake_efi::width;
const width widths[] = {width::w64, width::w32};
const char* name(width w) { return w == width::w64 ? "64-bit" : "32-bit"; }

std::vector<u8> rom_bytes(u64 n) {
  std::vector<u8> v(n);
  // The factor 7 is odd, so 256 neighbouring bytes all differ and a copy shifted by a few bytes
  // fails the comparison.
  for (u64 i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 7 + 3);
  if (n >= 2) v[0] = 0x55, v[1] = 0xAA;
  return v;
}

class PciRomRecords : public ::testing::Test {
 protected:
  // The records lie in host memory, where the stub walks the chain.
  void SetUp() override { fake::physmem().passthrough = true; }
  // The setting lives in a shared object, so it is put back for whatever test runs next in the
  // process.
  void TearDown() override { fake::physmem().passthrough = false; }
};

// The walk has no bound: it ends only at a zero next_addr, so it must not be used on a cyclic
// chain.
std::vector<const pci_rom_record*> chain(const boot_param_block& block) {
  std::vector<const pci_rom_record*> out;
  for (u64 a = block.header.boot_data_head; a; a = reinterpret_cast<const boot_data_record*>(a)->next_addr)
    out.push_back(reinterpret_cast<const pci_rom_record*>(a));
  return out;
}

// The record is the device's, whole, and nothing else is left allocated.
void expect_record(const pci_rom_record* r, const fake_pci::device_spec& d, const char* what) {
  // A fatal failure leaves this helper only, not the calling test, but it does stop the null
  // record from being read below.
  ASSERT_NE(r, nullptr) << what;
  EXPECT_EQ(r->record_type, 3u) << what;
  // 0x30 is the part of the record between its generic header and the image; a 0x200-byte ROM
  // therefore has a payload of 0x230.
  EXPECT_EQ(r->payload_len, d.rom.size() + 0x30) << what;
  EXPECT_EQ(r->vendor, d.vendor) << what;
  EXPECT_EQ(r->devid, d.devid) << what;
  EXPECT_EQ(r->reserved, 0u) << what;
  EXPECT_EQ(r->rom_size, d.rom.size()) << what;
  EXPECT_EQ(r->segment_number, d.segment) << what;
  EXPECT_EQ(r->bus_number, d.bus) << what;
  EXPECT_EQ(r->device_number, d.dev) << what;
  EXPECT_EQ(r->function_number, d.function) << what;
  EXPECT_EQ(std::memcmp(r->rom_image, d.rom.data(), d.rom.size()), 0) << what;
}

TEST_F(PciRomRecords, RomSizes) {
  struct row {
    const char* what;
    // The bytes the device holds and the size it reports are set apart, so a row can make them
    // disagree, as with 0x600 bytes and a reported size of 0.
    u64 rom_bytes, rom_size;
    bool recorded;
  };
  const std::vector<row> rows = {
      {"a small ROM", 0x600, 0x600, true},
      {"exactly 16 MiB is copied", 0x1000000, 0x1000000, true},
      {"16 MiB and one byte more is skipped", 0x1000001, 0x1000001, false},
      {"RomSize 0 is skipped", 0x600, 0, false},
      {"no ROM image is skipped", 0, 0x600, false},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      fake_pci::install(f);
      // The four location values are nonzero and differ from each other, so swapped or forgotten
      // fields show up.
      const fake_pci::device_spec d = {.vendor = 0x8086, .devid = 0x100e, .segment = 1, .bus = 0x80,
                                       .dev = 0x1f, .function = 7, .rom = rom_bytes(r.rom_bytes),
                                       .rom_size = r.rom_size};
      fake_pci::add_device(f, d);
      boot_param_block block = {};
      record_pci_option_roms(&block);
      const auto recs = chain(block);
      // Fatal on purpose: recs[0] is read next, which needs the count to be right.
      ASSERT_EQ(recs.size(), r.recorded ? 1u : 0u) << r.what << ", " << name(w);
      if (r.recorded) expect_record(recs[0], d, r.what);
      // The handle buffer is returned; a record stays for the kernel.
      const std::set<void*> kept = r.recorded ? std::set<void*>{(void*)recs[0]} : std::set<void*>{};
      EXPECT_EQ(f.live_pools, kept) << r.what << ", " << name(w);
      // Skipping a device for its size or missing image is no error, so even the skipped rows
      // expect a silent console.
      EXPECT_EQ(f.console_text(), "") << r.what << ", " << name(w);
    }
  }
}

// A device that fails half-way is dropped, with its record freed, and the walk goes on to the
// next one; records follow whatever a loader put in the chain, in handle order.
TEST_F(PciRomRecords, FailuresDropOneDeviceAndRecordsFollowTheLoadersChain) {
  struct row {
    const char* what;
    u32 failing_read;  // configuration offset whose read fails, or 0xFFFF
    efi_status location, allocate;
    std::string console;
  };
  const std::vector<row> rows = {
      {"no failure", 0xFFFF, efi::success, fake_efi::pass, ""},
      {"vendor unreadable", 0x00, efi::success, fake_efi::pass,
       "EFI stub: ERROR: Failed to read rom->vendor\n"},
      {"device id unreadable", 0x02, efi::success, fake_efi::pass,
       "EFI stub: ERROR: Failed to read rom->devid\n"},
      {"location unknown", 0xFFFF, efi::device_error, fake_efi::pass, ""},
      {"no memory for the record", 0xFFFF, efi::success, efi::out_of_resources,
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\n"},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      fake_pci::install(f);
      const fake_pci::device_spec first = {.devid = 0x1111, .dev = 2, .rom = rom_bytes(0x200)};
      const fake_pci::device_spec second = {.devid = 0x2222, .dev = 3, .rom = rom_bytes(0x400)};
      auto& d1 = fake_pci::add_device(f, first);
      fake_pci::add_device(f, {.devid = 0x3333, .dev = 4});  // no ROM
      fake_pci::add_device(f, second);
      // 0xFFFF marks a row without a failing read; only the first device gets the failure, so the
      // other two show that the walk goes on.
      if (r.failing_read != 0xFFFF) d1.read_status[r.failing_read] = efi::device_error;
      d1.location_status = r.location;
      // The handle buffer's allocation passes; the first record's is scripted.
      f.scripted[fake_efi::service::allocate_pool] = {fake_efi::pass, r.allocate};
      // Two records stand in for a loader's chain, so appending has to walk past the head to find
      // the tail.
      boot_data_record loader[2] = {};
      loader[0].next_addr = reinterpret_cast<u64>(&loader[1]);
      boot_param_block block = {};
      block.header.boot_data_head = reinterpret_cast<u64>(&loader[0]);
      record_pci_option_roms(&block);

      auto recs = chain(block);
      // A failed location prints nothing, so an empty console alone does not prove that the first
      // device was recorded.
      const bool first_kept = r.console.empty() && r.location == efi::success;
      // Two loader records plus the second device's make 3; the first device's, when kept, makes
      // 4. The device without a ROM adds none.
      ASSERT_EQ(recs.size(), first_kept ? 4u : 3u) << r.what << ", " << name(w);
      EXPECT_EQ(recs[0], (void*)&loader[0]);
      EXPECT_EQ(recs[1], (void*)&loader[1]);
      if (first_kept) expect_record(recs[2], first, r.what);
      expect_record(recs.back(), second, r.what);
      // The loader's two records are locals, not pools, so they are taken off the count. A leaked
      // handle buffer or half-built record would make the pools too many.
      EXPECT_EQ(f.live_pools.size(), recs.size() - 2) << r.what << ", " << name(w);
      EXPECT_EQ(f.console_text(), r.console) << r.what << ", " << name(w);
    }
  }
}

TEST_F(PciRomRecords, NothingIsAppendedToAChainThatNeverEnds) {
  for (width w : widths) {
    auto& f = fake_efi::make(w);
    fake_pci::install(f);
    fake_pci::add_device(f, {.rom = rom_bytes(0x200)});
    // The record points to itself, the shortest cycle. Both the link and the empty pool set are
    // checked, since the recorder must leave before it allocates or writes.
    boot_data_record loop = {};
    loop.next_addr = reinterpret_cast<u64>(&loop);
    boot_param_block block = {};
    block.header.boot_data_head = reinterpret_cast<u64>(&loop);
    record_pci_option_roms(&block);
    EXPECT_EQ(loop.next_addr, reinterpret_cast<u64>(&loop)) << name(w);
    EXPECT_TRUE(f.live_pools.empty()) << name(w);
  }
}

TEST_F(PciRomRecords, NoMemoryForTheHandles) {
  for (width w : widths) {
    auto& f = fake_efi::make(w);
    fake_pci::install(f);
    fake_pci::add_device(f, {.rom = rom_bytes(0x200)});
    // The handle buffer is the first allocation, so this single scripted failure hits it and no
    // device is ever looked at.
    f.scripted[fake_efi::service::allocate_pool] = {efi::out_of_resources};
    boot_param_block block = {};
    record_pci_option_roms(&block);
    EXPECT_EQ(block.header.boot_data_head, 0u) << name(w);
    EXPECT_EQ(f.console_text(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n")
        << name(w);
  }
}

}  // namespace
