#pragma once
// What the firmware knows about devices, handed to the kernel while boot services last: the
// display mode of a UGA device when graphics output gave none, the option ROM of each PCI
// device, and the device-properties blob of firmware that keeps one. None of them can fail
// the boot; each skips what it cannot get.
#include "image/format/param_block.h"

extern "C" {
void uga_display_fallback(boot_param_block* block);
void record_pci_option_roms(boot_param_block* block);
void record_device_properties(boot_param_block* block);
}

// A bd_pci_rom record, a format the kernel reads: the boot_data_record header, the device's
// identity and location, then the ROM bytes.
struct [[gnu::packed]] pci_rom_record {
  u64 next_addr;
  u32 record_type;
  u32 payload_len;
  u16 vendor;
  u16 devid;
  u32 reserved;
  u64 rom_size;
  u64 segment_number;
  u64 bus_number;
  u64 device_number;
  u64 function_number;
  u8 rom_image[];
};
static_assert(__builtin_offsetof(pci_rom_record, next_addr) == 0x00);
static_assert(__builtin_offsetof(pci_rom_record, record_type) == 0x08);
static_assert(__builtin_offsetof(pci_rom_record, payload_len) == 0x0C);
static_assert(__builtin_offsetof(pci_rom_record, vendor) == 0x10);
static_assert(__builtin_offsetof(pci_rom_record, devid) == 0x12);
static_assert(__builtin_offsetof(pci_rom_record, reserved) == 0x14);
static_assert(__builtin_offsetof(pci_rom_record, rom_size) == 0x18);
static_assert(__builtin_offsetof(pci_rom_record, segment_number) == 0x20);
static_assert(__builtin_offsetof(pci_rom_record, bus_number) == 0x28);
static_assert(__builtin_offsetof(pci_rom_record, device_number) == 0x30);
static_assert(__builtin_offsetof(pci_rom_record, function_number) == 0x38);
static_assert(__builtin_offsetof(pci_rom_record, rom_image) == 0x40);
static_assert(sizeof(pci_rom_record) == 0x40);

// Larger ROMs are not copied: the PCI expansion ROM BAR cannot map more.
inline constexpr u64 pci_rom_max_size = 0x1000000;
// The only version of the device-properties protocol whose reader we know.
inline constexpr u64 device_properties_version = 0x10000;
