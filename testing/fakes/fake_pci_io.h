#pragma once
// Fake PCI devices on the fake firmware, in its width: each an EFI_PCI_IO_PROTOCOL on a handle
// of its own, with 256 bytes of configuration space, a location and an option ROM; and
// DisconnectController, which records the handles it was asked to disconnect.
#include <deque>
#include <map>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_pci {

struct device {
  u64 handle = 0;
  u64 record = 0;  // the PCI I/O interface
  u8 config[256] = {};
  u64 segment = 0, bus = 0, dev = 0, function = 0;
  efi_status location_status = efi::success;
  std::map<u32, efi_status> read_status;  // by configuration offset; absent: success
  efi_status write_status = efi::success;
  std::vector<std::pair<u32, u16>> writes;  // offset, value

  u16 config16(u32 offset) const { return static_cast<u16>(config[offset] | config[offset + 1] << 8); }
  void set_config16(u32 offset, u16 v) {
    config[offset] = static_cast<u8>(v);
    config[offset + 1] = static_cast<u8>(v >> 8);
  }
};

struct device_spec {
  u16 vendor = 0x8086, devid = 0x100e;
  u16 class_word = 0x0200;  // sub-class low, base class high
  u16 command = 0x0007;
  u64 segment = 0, bus = 0, dev = 0, function = 0;
  std::vector<u8> rom = {};  // RomImage: these bytes in firmware memory, or null when empty
  // RomSize as the firmware reports it; by default the ROM's length.
  u64 rom_size = ~0ull;
};

struct bus {
  std::deque<device> devices;  // in handle order
  std::vector<u64> disconnected;
  // Disconnects ('d') and configuration writes ('w') in call order, by handle.
  std::vector<std::pair<char, u64>> events;
};

// A fresh bus on `f` with no devices; it lives until the next call.
bus& install(fake_efi::firmware& f);
device& add_device(fake_efi::firmware& f, const device_spec& desc);

}  // namespace fake_pci
