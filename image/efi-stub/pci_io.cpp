/*
 * Wraps the firmware's PCI I/O protocol so that callers can find it on a handle, read and write
 * 16-bit config registers, and ask where a device sits.
 */
#include "image/efi-stub/pci_io.h"

#include "image/efi-stub/firmware.h"

u64 pci_io_on(u64 handle) {
  u64 pci = 0;
  // 0 tells the caller to skip this handle.
  if (efi::failed(efi_handle_protocol(handle, &efi_guids::pci_io, &pci))) return 0;
  return pci;
}

efi_status pci_config_read16(u64 pci, u32 offset, u16* value) {
  // One 16-bit transfer; on failure callers must not use *value.
  return efi_call_member(pci, efi_pci_io::pci_read, pci, pci_config::width_uint16, offset, u64{1},
                         value);
}

efi_status pci_config_write16(u64 pci, u32 offset, u16 value) {
  return efi_call_member(pci, efi_pci_io::pci_write, pci, pci_config::width_uint16, offset, u64{1},
                         &value);
}

efi_status pci_location(u64 pci, u64* segment, u64* bus, u64* device, u64* function) {
  return efi_call_member(pci, efi_pci_io::get_location, pci, efi_out_of(segment), efi_out_of(bus),
                         efi_out_of(device), efi_out_of(function));
}
