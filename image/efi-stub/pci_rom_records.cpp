/*
 * Copies the option ROM of PCI devices into pool memory and links the copies into the boot data
 * chain in handle order. The exported function finds the chain's tail, takes the handle list, and
 * asks a helper for one record per handle. The helper returns a complete record or leaves nothing
 * allocated, so the loop can drop a device and go on. The tail sits in a local that advances with
 * each link, so the chain is walked once.
 */
#include "image/efi-stub/device_records.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/handle_buffer.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/pci_io.h"
#include "image/efi-stub/record_chain.h"
#include "image/runtime/string.h"

namespace {

// A record for the device behind `pci`, complete but not linked; null when the device has
// no ROM to copy or a step failed (nothing stays allocated then).
pci_rom_record* rom_record(u64 pci) {
  const u64 rom_size = fw_read_u64(pci, efi_pci_io::rom_size);
  const u64 rom_image = fw_read_ptr(pci, efi_pci_io::rom_image);
  // The limit is applied before the size enters the allocation sum and the 32-bit payload_len
  // below.
  if (rom_size == 0 || rom_size > pci_rom_max_size || !rom_image) return nullptr;

  void* memory = nullptr;
  if (efi::failed(efi_allocate_pool(efi::loader_data, sizeof(pci_rom_record) + rom_size, &memory))) {
    stub_log_printf("\0013ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto* rom = static_cast<pci_rom_record*>(memory);
  memset(rom, 0, sizeof *rom);
  rom->record_type = bd_pci_rom;
  // The payload begins after the generic record header, so the fixed ROM fields count as well: a
  // 0x600-byte image gives 0x630.
  rom->payload_len = static_cast<u32>(sizeof *rom - sizeof(boot_data_record) + rom_size);
  rom->rom_size = rom_size;

  u16 id = 0;
  if (efi::failed(pci_config_read16(pci, pci_config::vendor_id, &id))) {
    stub_log_printf("\0013ERROR: Failed to read rom->vendor\n");
    efi_free_pool(rom);
    return nullptr;
  }
  rom->vendor = id;
  if (efi::failed(pci_config_read16(pci, pci_config::device_id, &id))) {
    stub_log_printf("\0013ERROR: Failed to read rom->devid\n");
    efi_free_pool(rom);
    return nullptr;
  }
  rom->devid = id;
  u64 segment = 0, bus = 0, device = 0, function = 0;
  if (efi::failed(pci_location(pci, &segment, &bus, &device, &function))) {
    efi_free_pool(rom);
    return nullptr;
  }
  rom->segment_number = segment;
  rom->bus_number = bus;
  rom->device_number = device;
  rom->function_number = function;
  memcpy(rom->rom_image, reinterpret_cast<const void*>(rom_image), rom_size);
  return rom;
}

}  // namespace

extern "C" void record_pci_option_roms(boot_param_block* block) {
  u64 tail = 0;
  // Checked before anything is allocated, so a chain without an end leaves nothing to release.
  if (!boot_data_tail(block, &tail)) return;
  located_handles handles = locate_handles(&efi_guids::pci_io);
  if (handles.failed == handle_step::allocate)
    stub_log_printf("\0013ERROR: Failed to allocate memory for 'pci_handle'\n");
  if (handles.failed != handle_step::done) return;
  for (u64 i = 0; i < handles.count; ++i) {
    const u64 pci = pci_io_on(handle_at(handles, i));
    if (!pci) continue;
    if (pci_rom_record* rom = rom_record(pci)) boot_data_link(block, &tail, reinterpret_cast<boot_data_record*>(rom));
  }
  release_handles(handles);
}
