/*
 * Finds the TCG2 protocol and uses it to hash a block of memory and log the result as one of the
 * tagged events.
 */
#include "image/efi-stub/tpm.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"

u64 locate_tcg2() {
  u64 tcg2 = 0;
  efi_locate_protocol(&efi_guids::tcg2, &tcg2);
  return tcg2;
}

efi_status tcg2_measure_data(u64 data, u64 size, u32 index) {
  const u64 tcg2 = locate_tcg2();
  if (!tcg2) return efi::unsupported;
  if (index >= tagged_event_count) return efi::invalid_parameter;
  void* record = nullptr;
  efi_status s = efi_allocate_pool(efi::loader_data, tcg2_tagged_event_size(index), &record);
  if (!efi::failed(s)) {
    tcg2_fill_tagged_event(record, index);
    // The record is needed only during this call, so it is freed whatever the status.
    s = efi_call_member(tcg2, efi_tcg2::hash_log_extend_event, tcg2, efi_u64{0}, efi_u64{data},
                        efi_u64{size}, record);
    efi_free_pool(record);
  }
  // A failed allocation arrives here too and prints the same warning.
  if (efi::failed(s))
    stub_log_printf("\0014WARNING: Failed to measure data for event %d: 0x%lx\n",
                    static_cast<int>(index), static_cast<unsigned long>(s));
  return s;
}
