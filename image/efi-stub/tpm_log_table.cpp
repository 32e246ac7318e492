#include "image/efi-stub/tpm.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/stub_main.h"

namespace {

struct event_log {
  u32 format;
  u64 location, last_entry;
};

// The TCG 2 log when the firmware keeps one, else the TCG 1.2 log; false for neither.
bool get_event_log(u64 tcg2, event_log* log) {
  const u32 formats[] = {tcg::log_format_tcg_2, tcg::log_format_tcg_1_2};
  for (u32 format : formats) {
    u64 location = 0, last = 0;
    u8 truncated = 0;
    const efi_status s = efi_call_member(tcg2, efi_tcg2::get_event_log, tcg2, format, &location,
                                         &last, &truncated);
    // A success with location 0 counts as no log, so the loop goes on to the next format.
    if (!efi::failed(s) && location) {
      *log = {format, location, last};
      return true;
    }
  }
  return false;
}

u64 final_events_table() {
  u64 g[2];
  __builtin_memcpy(g, &efi_guids::tcg2_final_events_table, sizeof g);
  return stub_config_table(g[0], g[1]);
}

}  // namespace

extern "C" void install_tpm_log_table() {
  const u64 tcg2 = locate_tcg2();
  event_log log;
  if (!tcg2 || !get_event_log(tcg2, &log)) return;

  // 32-bit firmware hands over 8-byte addresses, but the stub runs there on an identity map of
  // the low 4 GiB only.
  const u64 limit = native_firmware_flag ? ~0ull : 0xFFFFFFFF;
  // The size comes from firmware addresses; one that no real log has is not copied.
  const tcg_log_extent extent = tcg_log_size(log.location, log.last_entry, log.format, limit);
  if (extent.beyond_limit && !native_firmware_flag) {
    stub_log_printf("\0013ERROR: TPM event log reaches above 4 GiB\n");
    return;
  }
  if (!extent.plausible) {
    stub_log_printf("\0014WARNING: Ignoring implausible TPM event log\n");
    return;
  }
  void* mem = nullptr;
  if (efi::failed(efi_allocate_pool(efi::acpi_reclaim_memory, extent.size + tpm_log_table_extra,
                                    &mem))) {
    stub_log_printf("\0013ERROR: Unable to allocate memory for event log\n");
    return;
  }
  u32 final_bytes = 0;
  if (log.format == tcg::log_format_tcg_2) {
    if (const u64 table = final_events_table())
      final_bytes = tcg2_final_events_bytes(reinterpret_cast<const void*>(table),
                                            reinterpret_cast<const void*>(log.location));
  }
  u8* record = static_cast<u8*>(mem);
  __builtin_memset(record, 0, extent.size + tpm_log_table_extra);
  const tpm_log_table_header header = {static_cast<u32>(extent.size), final_bytes,
                                       static_cast<u8>(log.format)};
  __builtin_memcpy(record, &header, sizeof header);
  __builtin_memcpy(record + sizeof header, reinterpret_cast<const void*>(log.location), extent.size);
  if (efi::failed(efi_install_configuration_table(&efi_guids::tpm_log_table, record)))
    efi_free_pool(record);
}
