#pragma once
// TPM measurements of the boot's inputs into PCR 9, and the copy of the firmware's event log
// handed to the kernel as the tpm_log_table configuration table.
#include "image/efi-stub/efi.h"
#include "image/efi-stub/tcg_log.h"

// Measures `size` bytes at `data` as tagged event `index` (tpm_event_initrd or
// tpm_event_load_options). Without a TCG2 protocol: EFI_UNSUPPORTED, silently.
efi_status tcg2_measure_data(u64 data, u64 size, u32 index);

extern "C" void install_tpm_log_table();

// The TCG2 protocol (LocateProtocol with the pointer cleared first), or 0.
u64 locate_tcg2();

// The record installed as tpm_log_table: a header, then the log's bytes.
struct [[gnu::packed]] tpm_log_table_header {
  u32 log_size;
  u32 final_events_bytes;
  u8 log_format;
};
static_assert(sizeof(tpm_log_table_header) == 9);
// Three zero bytes follow the log.
inline constexpr u64 tpm_log_table_extra = 12;
