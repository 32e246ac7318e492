/*
 * Puts one reader function on a new handle; it logs each call, runs the test's hook, then gives
 * either a scripted answer or the blob. The function refers to the protocol object held here, so a
 * new install invalidates references returned earlier.
 */
#include "testing/fakes/fake_device_properties.h"

#include <cstring>
#include <memory>

namespace fake_props {
namespace {

std::unique_ptr<protocol> current;

// Members: Version (UINTN), GetDeviceProperty, SetDeviceProperty, RemoveDeviceProperty,
// GetAllDeviceProperties.
constexpr u16 version64 = 0x00, version32 = 0x00;
constexpr u16 get_all64 = 0x20, get_all32 = 0x10;
constexpr u32 record_size64 = 0x28, record_size32 = 0x14;
constexpr efi_guid guid = {0x91bd12fe, 0xf6c3, 0x44fb,
                           {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};

}  // namespace

protocol& install(fake_efi::firmware& f, u64 version) {
  using fake_efi::arg;
  current = std::make_unique<protocol>();
  protocol& p = *current;
  p.record = f.new_record(record_size64, record_size32);
  f.set_member(p.record, version64, version32, version);
  // GetAllDeviceProperties(This, Buffer, UINT32 *Size)
  f.set_fn(p.record, get_all64, get_all32, {arg::p, arg::p, arg::p},
           [&p](const fake_efi::args& a) -> efi_status {
             u32 size;
             std::memcpy(&size, a.ptr<u32>(2), 4);
             p.calls.push_back({a[1] != 0, size});
             // The call is already logged, so the hook's index counts from 0.
             if (p.before_read) p.before_read(p, static_cast<int>(p.calls.size()) - 1);
             if (!p.scripted.empty()) {
               const answer r = p.scripted.front();
               p.scripted.pop_front();
               std::memcpy(a.ptr<u32>(2), &r.size, 4);
               return r.status;
             }
             // Measured after the hook: if the blob grows from 16 to 20 bytes between the size
             // query and the read, a 16-byte buffer gets "too small" and the size 20. A missing
             // buffer is refused even for an empty blob.
             const u32 need = static_cast<u32>(p.blob.size());
             std::memcpy(a.ptr<u32>(2), &need, 4);
             if (!a[1] || size < need) return efi::buffer_too_small;
             std::memcpy(a.ptr<u8>(1), p.blob.data(), need);
             return efi::success;
           });
  f.install_protocol(f.new_handle(), guid, p.record);
  return p;
}

}  // namespace fake_props
