#pragma once
// Calls of EFI_PCI_IO_PROTOCOL the stub makes, through the call layer, and the configuration
// space words it reads and writes (as the PCI local bus standard numbers them).
#include "image/efi-stub/efi.h"

namespace pci_config {
inline constexpr u32 vendor_id = 0x00;
inline constexpr u32 device_id = 0x02;
inline constexpr u32 command = 0x04;
inline constexpr u32 class_code = 0x0A;  // sub-class in the low byte, base class in the high
inline constexpr u16 command_bus_master = 0x0004;
inline constexpr u16 class_vga = 0x0300;
inline constexpr u16 class_pci_bridge = 0x0604;
// EFI_PCI_IO_PROTOCOL_WIDTH
inline constexpr u32 width_uint16 = 1;
}  // namespace pci_config

// The handle's PCI I/O interface, or 0 when it has none.
u64 pci_io_on(u64 handle);
// One 16-bit configuration read or write.
efi_status pci_config_read16(u64 pci, u32 offset, u16* value);
efi_status pci_config_write16(u64 pci, u32 offset, u16 value);
// The device's segment, bus, device and function, zero-extended whatever the firmware width.
efi_status pci_location(u64 pci, u64* segment, u64* bus, u64* device, u64* function);
