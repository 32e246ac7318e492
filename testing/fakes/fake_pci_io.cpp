/*
 * Fakes PCI devices whose config space, location and option ROM are reached through PCI I/O
 * records on the fake firmware. A test calls install first, which creates the bus and the
 * DisconnectController service, then add_device for each device. Config writes and disconnects go
 * into one event list on the bus, so their relative order can be checked.
 */
#include "testing/fakes/fake_pci_io.h"

#include <cstring>
#include <memory>

namespace fake_pci {
namespace {

// A new install destroys the previous bus, so references to it or its devices must not be used
// afterwards.
std::unique_ptr<bus> current;

// EFI_PCI_IO_PROTOCOL members, from the UEFI standard.
constexpr u16 pci_read64 = 0x30, pci_read32 = 0x18;
constexpr u16 pci_write64 = 0x38, pci_write32 = 0x1C;
constexpr u16 get_location64 = 0x70, get_location32 = 0x38;
constexpr u16 rom_size64 = 0x90, rom_size32 = 0x48;
// RomImage follows the 8-byte RomSize in both widths: 0x90 + 8 = 0x98 and 0x48 + 8 = 0x50.
constexpr u16 rom_image64 = 0x98, rom_image32 = 0x50;
constexpr u32 record_size64 = 0xA0, record_size32 = 0x58;
constexpr u16 disconnect_controller64 = 0x110, disconnect_controller32 = 0x94;
constexpr u64 width_uint16 = 1;

constexpr efi_guid pci_io_guid = {0x4cf5b200, 0x68b8, 0x4ca5,
                                  {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

}  // namespace

bus& install(fake_efi::firmware& f) {
  using fake_efi::arg;
  current = std::make_unique<bus>();
  bus& b = *current;
  // DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle)
  f.set_boot_service(disconnect_controller64, disconnect_controller32, {arg::n, arg::n, arg::n},
                     [&b](const fake_efi::args& a) -> efi_status {
                       // Only a request without a driver or child handle is accepted; others are
                       // refused and not recorded.
                       if (a[1] || a[2]) return efi::invalid_parameter;
                       b.disconnected.push_back(a[0]);
                       b.events.push_back({'d', a[0]});
                       return efi::success;
                     });
  return b;
}

device& add_device(fake_efi::firmware& f, const device_spec& desc) {
  using fake_efi::arg;
  // Dereferences the current bus, so install must have run.
  bus& b = *current;
  device& d = b.devices.emplace_back();
  d.set_config16(0x00, desc.vendor);
  d.set_config16(0x02, desc.devid);
  d.set_config16(0x04, desc.command);
  d.set_config16(0x0A, desc.class_word);
  d.segment = desc.segment, d.bus = desc.bus, d.dev = desc.dev, d.function = desc.function;
  d.record = f.new_record(record_size64, record_size32);
  // The callbacks keep this pointer, so the device must not move when more are added.
  device* dp = &d;
  bus* bp = &b;
  // Read/Write(This, Width, Offset, Count, Buffer): only what the stub asks, one 16-bit word.
  auto checked = [](const fake_efi::args& a) {
    // The word must end within 256 bytes: offset 254 passes, 255 does not.
    return a[1] == width_uint16 && a[3] == 1 && a[2] + 2 <= 256;
  };
  f.set_fn(d.record, pci_read64, pci_read32, {arg::p, arg::n, arg::n, arg::n, arg::p},
           [dp, checked](const fake_efi::args& a) -> efi_status {
             if (!checked(a)) return efi::invalid_parameter;
             const u32 offset = static_cast<u32>(a[2]);
             auto it = dp->read_status.find(offset);
             // A success entry in the table does not short-circuit; the word is still read.
             if (it != dp->read_status.end() && it->second != efi::success) return it->second;
             const u16 v = dp->config16(offset);
             std::memcpy(a.ptr<u8>(4), &v, 2);
             return efi::success;
           });
  f.set_fn(d.record, pci_write64, pci_write32, {arg::p, arg::n, arg::n, arg::n, arg::p},
           [dp, bp, checked](const fake_efi::args& a) -> efi_status {
             if (!checked(a)) return efi::invalid_parameter;
             // The event and the write are recorded before the scripted status is checked, so a
             // failed write is visible while the config space keeps its old value.
             bp->events.push_back({'w', dp->handle});
             u16 v;
             std::memcpy(&v, a.ptr<u8>(4), 2);
             dp->writes.push_back({static_cast<u32>(a[2]), v});
             if (dp->write_status != efi::success) return dp->write_status;
             dp->set_config16(static_cast<u32>(a[2]), v);
             return efi::success;
           });
  fake_efi::firmware* fp = &f;
  f.set_fn(d.record, get_location64, get_location32, {arg::p, arg::p, arg::p, arg::p, arg::p},
           [dp, fp](const fake_efi::args& a) -> efi_status {
             // On failure none of the four outputs is written.
             if (dp->location_status != efi::success) return dp->location_status;
             fp->put_uintn(a[1], dp->segment);
             fp->put_uintn(a[2], dp->bus);
             fp->put_uintn(a[3], dp->dev);
             fp->put_uintn(a[4], dp->function);
             return efi::success;
           });
  // All ones means the real ROM length. Another value is reported as it is, so size and image can
  // disagree, for example a nonzero size with no image.
  const u64 rom_size = desc.rom_size == ~0ull ? desc.rom.size() : desc.rom_size;
  std::memcpy(reinterpret_cast<u8*>(d.record) + f.at(rom_size64, rom_size32), &rom_size, 8);
  u64 image = 0;
  // An empty ROM leaves the image pointer null.
  if (!desc.rom.empty()) {
    u8* copy = f.alloc(desc.rom.size());
    std::memcpy(copy, desc.rom.data(), desc.rom.size());
    image = reinterpret_cast<u64>(copy);
  }
  f.set_member(d.record, rom_image64, rom_image32, image);
  // The handle is assigned after the callbacks are made, which works because they read it through
  // the device pointer when called.
  d.handle = f.new_handle();
  f.install_protocol(d.handle, pci_io_guid, d.record);
  return d;
}

}  // namespace fake_pci
