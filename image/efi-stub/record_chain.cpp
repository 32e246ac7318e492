/*
 * Finds the last record of the boot data chain and appends behind it; the caller keeps the tail
 * address between calls, so one walk serves many appends.
 */
#include "image/efi-stub/record_chain.h"

#include "image/arch/physmem.h"
#include "image/runtime/boot_data.h"

bool boot_data_tail(const boot_param_block* block, u64* tail) {
  u64 last = 0;
  if (boot_data_for_each(block, [&](u64 a, const boot_data_record&) { return last = a, false; }) ==
      boot_data_walk::too_long)
    return false;
  *tail = last;
  return true;
}

void boot_data_link(boot_param_block* block, u64* tail, boot_data_record* record) {
  // Cleared before anything points here, so the new record ends the chain.
  record->next_addr = 0;
  const u64 address = reinterpret_cast<u64>(record);
  if (*tail)
    reinterpret_cast<boot_data_record*>(arch_phys_ptr(*tail, sizeof(boot_data_record)))->next_addr =
        address;
  else
    block->header.boot_data_head = address;
  *tail = address;
}
