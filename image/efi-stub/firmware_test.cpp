/*
 * Runs the firmware layer against a fake firmware, each test once as 64-bit and once as 32-bit.
 * Layer::SetUp makes a fresh fake, and Layer::protocol builds a record with a single function, so
 * a test can see exactly which arguments arrive and choose the status that goes back. In the
 * 32-bit round the fake also logs the raw slots of each thunk call. The tests start outputs with
 * dirty upper halves, to show that the layer and not luck gives clean 64-bit values.
 */
#include "image/efi-stub/firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/efi-stub/stub_main.h"
#include "testing/fakes/fake_firmware.h"

namespace {

using fake_efi::arg;
using fake_efi::width;

// Only the upper half is set. If the layer did not clear it, a 32-bit firmware's four-byte write
// would leave it standing.
constexpr u64 garbage = 0xDEADBEEF00000000ull;

struct Layer : ::testing::TestWithParam<width> {
  void SetUp() override { fake_efi::make(GetParam()); }
  fake_efi::firmware& fw() { return fake_efi::fw(); }
  bool is32() const { return GetParam() == width::w32; }
  // A protocol record with one function member at offset 8 / 4.
  u64 protocol(std::vector<arg> kinds, fake_efi::function f) {
    // Room for two pointers, 16 or 8 bytes; the function sits in the second, as the first member
    // of a record is often data.
    const u64 r = fw().new_record(0x10, 0x08);
    fw().set_fn(r, 0x08, 0x04, std::move(kinds), std::move(f));
    return r;
  }
};

// Each UINT64 argument takes two slots in the 32-bit call, low half first, and every later
// argument lands where the firmware looks for it.
TEST_P(Layer, Uint64ArgumentsTakeTwoSlots) {
  fake_efi::args seen;
  // The kinds tell the fake how to take the slots apart: p a pointer, q a UINT64, n a UINTN. Here
  // they need 1 + 2 + 2 + 1 = 6 of the eight slots.
  const u64 r = protocol({arg::p, arg::q, arg::q, arg::n}, [&](const fake_efi::args& a) {
    seen = a;
    return efi::success;
  });
  // Both halves of each value differ, so swapped or dropped halves would show.
  const u64 base = 0x0000000123456000ull, length = 0xFFFFFFFF00001000ull;
  ASSERT_EQ(efi_call_member(r, {0x08, 0x04}, r, efi_u64{base}, efi_u64{length}, u32{7}),
            efi::success);
  EXPECT_EQ(seen[0], r);
  EXPECT_EQ(seen[1], base);
  EXPECT_EQ(seen[2], length);
  EXPECT_EQ(seen[3], 7u);
  if (is32()) {
    // Only 32-bit calls pass through the thunk, so only they are logged.
    ASSERT_EQ(fake_efi_platform::call32_log.size(), 1u);
    const u64* s = fake_efi_platform::call32_log[0].slots;
    // base splits into 0x23456000 and 0x1, length into 0x1000 and 0xFFFFFFFF. The 7 lands in slot
    // 5, and the unused slots are 0.
    const u64 want[8] = {r, 0x23456000, 0x1, 0x00001000, 0xFFFFFFFF, 7, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s[i], want[i]) << "slot " << i;
  }

  // FreePages: the address is a UINT64, the page count a UINTN.
  EXPECT_EQ(efi_free_pages(0x7FFFF000, 3), efi::success);
  ASSERT_EQ(fw().freed_pages.size(), 1u);
  EXPECT_EQ(fw().freed_pages[0], (std::pair<u64, u64>{0x7FFFF000, 3}));
}

// UINTN out-parameters: 32-bit firmware writes four bytes, the layer has cleared the other
// four; an in/out size keeps its low half for the firmware to read.
TEST_P(Layer, OutParametersComeBackClean) {
  fw().map = {fake_efi::descriptor(efi::conventional_memory, 0x100000, 16),
              fake_efi::descriptor(efi::loader_data, 0x200000, 1)};
  fw().descriptor_size = 48;
  fw().map_key = 0x4321;
  u64 size = garbage, key = garbage, dsize = garbage;
  u32 version = 0;
  // The first call passes no buffer and only learns the size: two descriptors of 48 bytes make 96.
  EXPECT_EQ(efi_get_memory_map(&size, nullptr, &key, &dsize, &version), efi::buffer_too_small);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(dsize, 48u);
  std::vector<u8> buf(200);
  // 32-bit firmware must see 200 whatever the upper half holds. For 64-bit firmware those bits are
  // part of the size, so they stay 0.
  size = (is32() ? garbage : 0) | buf.size();
  key = garbage;
  EXPECT_EQ(efi_get_memory_map(&size, buf.data(), &key, &dsize, &version), efi::success);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(key, 0x4321u);
  EXPECT_EQ(version, 1u);

  u64 iface = garbage;
  ASSERT_EQ(efi_handle_protocol(fw().image_handle(), &efi_guids::loaded_image, &iface),
            efi::success);
  EXPECT_EQ(iface, reinterpret_cast<u64>(fw().loaded_image));
  void* pool = reinterpret_cast<void*>(garbage);
  ASSERT_EQ(efi_allocate_pool(efi::loader_data, 32, &pool), efi::success);
  // Found only if the pointer is exact, with no stale upper bits.
  EXPECT_TRUE(fw().live_pools.count(pool));
  if (is32()) {
    EXPECT_LT(reinterpret_cast<u64>(pool), 1ull << 32);
  }
  EXPECT_EQ(efi_free_pool(pool), efi::success);
}

TEST_P(Layer, StatusesComeBackIn64BitForm) {
  // 4 carries no error bit, so it is a warning and must come back as plain 4.
  for (efi_status s : {efi::success, efi::not_found, efi::buffer_too_small, efi_status{4},
                       efi::security_violation}) {
    const u64 r = protocol({arg::p}, [s](const fake_efi::args&) { return s; });
    EXPECT_EQ(efi_call_member(r, {0x08, 0x04}, r), s) << std::hex << s;
  }
  // The thunk's zero-extended EAX and an already widened status read the same.
  EXPECT_EQ(status_from32(efi::not_found), status_from32(0x8000000E));
}

TEST_P(Layer, ExitPassesTheStatusInTheFirmwaresWidth) {
  for (efi_status s : {efi::invalid_parameter, efi::success}) {
    // A new fake for each status, as the log is expected to hold a single call.
    fake_efi::make(GetParam());
    // The fake's Exit throws, which gets the test out before firmware_exit reaches its endless
    // halt.
    try {
      firmware_exit(fw().image_handle(), s);
      FAIL() << "Exit returned";
    } catch (const fake_efi::exited& e) {
      EXPECT_EQ(e.handle, fw().image_handle());
      EXPECT_EQ(e.status, s);
    }
    if (is32()) {
      ASSERT_EQ(fake_efi_platform::call32_log.size(), 1u);
      // Slot 0 is the image handle, slot 1 the status, with its error bit at bit 31.
      EXPECT_EQ(fake_efi_platform::call32_log[0].slots[1], status_to32(s));
    }
  }
}

TEST_P(Layer, MissingRecordOrMemberIsUnsupported) {
  // No function is stored in this record, so its member is empty.
  const u64 r = fw().new_record(0x10, 0x08);
  EXPECT_EQ(efi_call_member(r, {0x08, 0x04}, r), efi::unsupported);
  // The record is checked before its member is read, so address 0 is not touched.
  EXPECT_EQ(efi_call_member(0, {0x08, 0x04}, u64{0}), efi::unsupported);
}

TEST_P(Layer, WideIntegerNeverReaches32BitFirmware) {
  int calls = 0;
  const u64 r = protocol({arg::p, arg::n}, [&](const fake_efi::args&) {
    ++calls;
    return efi::success;
  });
  // Cut to 32 bits this value would be 0, so the call is refused before the firmware function
  // runs.
  const efi_status s = efi_call_member(r, {0x08, 0x04}, r, u64{0x100000000});
  EXPECT_EQ(s, is32() ? efi::invalid_parameter : efi::success);
  EXPECT_EQ(calls, is32() ? 0 : 1);
}

TEST_P(Layer, ConfigurationTablesInEitherStride) {
  std::vector<u8*> tables;
  const efi_guid guids[3] = {efi_guids::rng, efi_guids::dxe_services, efi_guids::tpm_log_table};
  for (const auto& g : guids) {
    tables.push_back(fw().alloc(16));
    fw().add_config_table(g, tables.back());
  }
  ASSERT_EQ(fw_config_table_count(), 3u);
  for (u64 i = 0; i < 3; ++i) {
    efi_guid g;
    u64 t = 0;
    ASSERT_TRUE(fw_config_entry(i, &g, &t));
    bool known = false;
    // Looked up by GUID, so the test does not depend on the order of the entries.
    for (int k = 0; k < 3; ++k)
      if (!std::memcmp(&g, &guids[k], 16)) known = t == reinterpret_cast<u64>(tables[k]);
    EXPECT_TRUE(known) << i;
  }
  efi_guid g;
  u64 t;
  // Index 3 is the first one past the end.
  EXPECT_FALSE(fw_config_entry(3, &g, &t));
  // stub_config_table takes the 16 bytes of a GUID as two u64 halves.
  u64 key[2];
  std::memcpy(key, &efi_guids::tpm_log_table, 16);
  EXPECT_EQ(stub_config_table(key[0], key[1]), reinterpret_cast<u64>(tables[2]));
  // This GUID was not added to the tables, and a table that is absent reads as 0.
  std::memcpy(key, &efi_guids::seed_table, 16);
  EXPECT_EQ(stub_config_table(key[0], key[1]), 0u);
}

TEST_P(Layer, InstalledProtocolsAreFound) {
  const u64 a = fw().new_handle(), b = fw().new_handle();
  const u64 pa = fw().new_record(8, 4), pb = fw().new_record(8, 4);
  fw().install_protocol(a, efi_guids::pci_io, pa);
  fw().install_protocol(b, efi_guids::pci_io, pb);

  u64 size = 0;
  EXPECT_EQ(efi_locate_handle(efi::by_protocol, &efi_guids::pci_io, &size, nullptr),
            efi::buffer_too_small);
  // Two handles take 16 bytes in 64-bit firmware and 8 in 32-bit.
  ASSERT_EQ(size, 2 * fw_uintn_size());
  std::vector<u8> buf(size);
  ASSERT_EQ(efi_locate_handle(efi::by_protocol, &efi_guids::pci_io, &size, buf.data()),
            efi::success);
  EXPECT_EQ(fw_read_uintn_at(buf.data(), 0), a);
  EXPECT_EQ(fw_read_uintn_at(buf.data(), 1), b);

  u64 iface = garbage;
  ASSERT_EQ(efi_handle_protocol(b, &efi_guids::pci_io, &iface), efi::success);
  EXPECT_EQ(iface, pb);
  // The handle exists but lacks the protocol, hence unsupported; a search over all handles answers
  // not found instead.
  EXPECT_EQ(efi_handle_protocol(b, &efi_guids::rng, &iface), efi::unsupported);
  // The failed lookup has just set iface to 0, so it is dirtied again.
  iface = garbage;
  ASSERT_EQ(efi_locate_protocol(&efi_guids::pci_io, &iface), efi::success);
  EXPECT_EQ(iface, pa) << "the first in installation order";
  EXPECT_EQ(efi_locate_protocol(&efi_guids::rng, &iface), efi::not_found);
}

// A vendor media node naming a GUID, then the end node.
std::vector<u8> vendor_path(const efi_guid& g) {
  // The length of 20 is 4 header bytes plus the 16-byte GUID; with the end node the path has 24
  // bytes.
  std::vector<u8> p = {0x04, 0x03, 20, 0};
  p.insert(p.end(), reinterpret_cast<const u8*>(&g), reinterpret_cast<const u8*>(&g) + 16);
  p.insert(p.end(), {0x7F, 0xFF, 4, 0});
  return p;
}

TEST_P(Layer, DevicePathFindsItsHandle) {
  const std::vector<u8> path = vendor_path(efi_guids::initrd_media);
  u8* on_handle = fw().alloc(path.size());
  std::memcpy(on_handle, path.data(), path.size());
  const u64 h = fw().new_handle();
  fw().install_protocol(h, efi_guids::device_path, reinterpret_cast<u64>(on_handle));
  // LocateDevicePath needs both on one handle: the path and the protocol asked for.
  fw().install_protocol(h, efi_guids::load_file2, fw().new_record(8, 4));

  // A second copy at another address, so the match must come from the bytes and not from the
  // pointer.
  u8* asked = fw().alloc(path.size());
  std::memcpy(asked, path.data(), path.size());
  // dp is read and written by the firmware. In 64-bit firmware the upper half is part of the
  // address, so it is dirtied only for 32-bit.
  u64 dp = reinterpret_cast<u64>(asked) | (is32() ? garbage : 0);
  u64 handle = garbage;
  ASSERT_EQ(efi_call_boot(efi_boot_services::locate_device_path, &efi_guids::load_file2,
                          efi_out_of(&dp), efi_out_of(&handle)),
            efi::success);
  EXPECT_EQ(handle, h);
  EXPECT_EQ(dp, reinterpret_cast<u64>(asked) + 20) << "past the matched node";

  const std::vector<u8> other = vendor_path(efi_guids::rng);
  std::memcpy(asked, other.data(), other.size());
  // The successful search moved dp forward, so it is set back to the start of the path.
  dp = reinterpret_cast<u64>(asked);
  EXPECT_EQ(efi_call_boot(efi_boot_services::locate_device_path, &efi_guids::load_file2,
                          efi_out_of(&dp), efi_out_of(&handle)),
            efi::not_found);
}

TEST_P(Layer, RuntimeServicesReachTheVariables) {
  const char16_t name[] = u"SecureBoot";
  const u8 one = 1;
  EXPECT_EQ(efi_call_runtime(efi_runtime_services::set_variable, name, &efi_guids::global_variable,
                             u32{efi::variable_bootservice_access}, u64{1}, &one),
            efi::success);
  u8 value = 0;
  // An in/out size: the low half says the buffer holds one byte.
  u64 size = (is32() ? garbage : 0) | 1;
  u32 attributes = 0;
  EXPECT_EQ(efi_call_runtime(efi_runtime_services::get_variable, name, &efi_guids::global_variable,
                             &attributes, efi_out_of(&size), &value),
            efi::success);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(attributes, efi::variable_bootservice_access);
  // SetupMode was not set, and the null stands for the optional attributes output.
  EXPECT_EQ(efi_call_runtime(efi_runtime_services::get_variable, u"SetupMode",
                             &efi_guids::global_variable, nullptr, efi_out_of(&size), &value),
            efi::not_found);
}

TEST_P(Layer, ConsoleText) {
  EXPECT_EQ(efi_output_string(reinterpret_cast<const u16*>(u"boot\r\n")), efi::success);
  EXPECT_EQ(fw().console, u"boot\r\n");
}

INSTANTIATE_TEST_SUITE_P(BothWidths, Layer, ::testing::Values(width::w64, width::w32),
                         [](const auto& info) {
                           return info.param == width::w64 ? std::string("fw64")
                                                           : std::string("fw32");
                         });

}  // namespace
