/*
 * Installs a handle that serves a byte vector through LoadFile2, with scripted answers taking
 * precedence over the normal ones. The constructor does all the wiring, and its callbacks work on
 * the object's own data, answers and call log. On 32-bit firmware it also replaces
 * LocateDevicePath.
 */
#include "testing/fakes/fake_load_file2.h"

#include <cstring>

namespace fake_efi {
namespace {

// From the UEFI standard and the initrd media GUID, written out here.
constexpr efi_guid load_file2_guid = {0x4006c0c1, 0xfcb3, 0x403e,
                                      {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr efi_guid device_path_guid = {0x09576e91, 0x6d3f, 0x11d2,
                                       {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr u8 initrd_media_path[24] = {0x04, 0x03, 20,   0,    0x27, 0xe4, 0x68, 0x55,
                                      0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                      0x52, 0x31, 0xcc, 0x68, 0x7F, 0xFF, 4,    0};

}  // namespace

// The callbacks capture this and f by address, so the object must stay in place and both must live
// while the firmware can call them.
load_file2_fake::load_file2_fake(firmware& f, std::vector<u8> bytes) : data(std::move(bytes)) {
  u8* path = f.alloc(sizeof initrd_media_path, 8);
  std::memcpy(path, initrd_media_path, sizeof initrd_media_path);
  device_path = reinterpret_cast<u64>(path);
  const u64 record = f.new_record(8, 4);
  using enum arg;
  f.set_fn(record, 0, 0, {p, p, n, p, p}, [this, &f, record](const args& a) {
    if (a[0] != record) return efi::invalid_parameter;
    calls.push_back({a[1], a[2], f.get_uintn(a[3]), a[4]});
    if (!answers.empty()) {
      const answer r = answers.front();
      answers.pop_front();
      // The copy is capped at the data's length, not at the caller's buffer size, so a script must
      // choose a count that fits the buffer.
      const u64 n = r.copied < data.size() ? r.copied : data.size();
      if (a[4] && n) std::memcpy(a.ptr<u8>(4), data.data(), n);
      f.put_uintn(a[3], r.size);
      return r.status;
    }
    // With 100 bytes of data and a size of 64, the caller gets 100 back and can retry. A null
    // buffer takes this path even when the data is empty.
    if (!a[4] || f.get_uintn(a[3]) < data.size()) {
      f.put_uintn(a[3], data.size());
      return efi::buffer_too_small;
    }
    if (!data.empty()) std::memcpy(a.ptr<u8>(4), data.data(), data.size());
    f.put_uintn(a[3], data.size());
    return efi::success;
  });
  handle = f.new_handle();
  f.install_protocol(handle, device_path_guid, device_path);
  f.install_protocol(handle, load_file2_guid, record);
  if (!f.is32()) return;
  f.set_boot_service(0xB8, 0x68, {p, p, p}, [this, &f](const args& a) {
    ++locate_calls;
    auto& script = f.scripted[service::locate_device_path];
    if (!script.empty()) {
      const efi_status s = script.front();
      script.pop_front();
      // A scripted pass is consumed and falls through to the normal answer.
      if (s != pass) return s;
    }
    if (std::memcmp(a.ptr<void>(0), &load_file2_guid, 16)) return efi::not_found;
    f.put_uintn(a[2], handle);
    // The path is 24 bytes long, so 20 bytes on lies its 4-byte end node.
    f.put_uintn(a[1], f.get_uintn(a[1]) + 20);
    return efi::success;
  });
}

}  // namespace fake_efi
