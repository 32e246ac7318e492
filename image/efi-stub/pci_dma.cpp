/*
 * Quiets PCI DMA in two passes over one buffer of PCI I/O handles: the first disconnects drivers
 * of devices behind bridges, the second clears bus mastering on the bridges. They are separate
 * loops because the first must finish for all handles before a bridge is touched. A device that
 * cannot be queried is skipped, and failures are at most logged, so the caller gets no status.
 */
#include "image/efi-stub/pci_dma.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/handle_buffer.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/pci_io.h"

namespace {

void report_locate_failed() { stub_log_printf("\0013ERROR: Failed to locate PCI I/O handles'\n"); }

// Drivers of devices behind bridges stop first, so none of them is left mid-transfer when
// its bridge stops forwarding. The boot display keeps its driver.
void disconnect_devices_behind_bridges(const located_handles& handles) {
  for (u64 i = 0; i < handles.count; ++i) {
    const u64 handle = handle_at(handles, i);
    const u64 pci = pci_io_on(handle);
    if (!pci) continue;
    u64 segment = 0, bus = 0, device = 0, function = 0;
    if (efi::failed(pci_location(pci, &segment, &bus, &device, &function))) continue;
    // Bus 0 is taken as not being behind a bridge.
    if (bus == 0) continue;
    u16 class_word = 0;
    if (efi::failed(pci_config_read16(pci, pci_config::class_code, &class_word)) ||
        class_word == pci_config::class_vga)
      continue;
    // The status is ignored: a driver that will not stop does not end the walk.
    efi_call_boot(efi_boot_services::disconnect_controller, handle, nullptr, nullptr);
  }
}

void stop_bridge_bus_mastering(const located_handles& handles) {
  for (u64 i = 0; i < handles.count; ++i) {
    const u64 pci = pci_io_on(handle_at(handles, i));
    if (!pci) continue;
    u16 class_word = 0;
    if (efi::failed(pci_config_read16(pci, pci_config::class_code, &class_word)) ||
        class_word != pci_config::class_pci_bridge)
      continue;
    u16 command = 0;
    if (efi::failed(pci_config_read16(pci, pci_config::command, &command)) ||
        !(command & pci_config::command_bus_master))
      continue;
    // Just this bit changes: a command of 0x0107 is written back as 0x0103.
    command &= static_cast<u16>(~pci_config::command_bus_master);
    if (efi::failed(pci_config_write16(pci, pci_config::command, command)))
      stub_log_printf("\0013ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

extern "C" void pci_dma_quiesce() {
  located_handles handles = locate_handles(&efi_guids::pci_io);
  // When a step fails, locate_handles leaves no buffer behind, so the early returns need no
  // release.
  switch (handles.failed) {
    case handle_step::done:
      break;
    case handle_step::probe:
      // No PCI devices at all is no error.
      if (handles.status != efi::success && handles.status != efi::not_found)
        report_locate_failed();
      return;
    case handle_step::allocate:
      stub_log_printf("\0013ERROR: Failed to allocate memory for 'pci_handle'\n");
      return;
    case handle_step::locate:
      report_locate_failed();
      return;
  }
  disconnect_devices_behind_bridges(handles);
  stop_bridge_bus_mastering(handles);
  release_handles(handles);
}
