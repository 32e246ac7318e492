#pragma once
// The one walk of the boot data chain (header.boot_data_head, then next_addr until 0) for
// every reader. The chain comes from a loader: a cycle or a runaway list must not hang the
// boot, so the walk gives up after boot_data_max_records and says so.
#include "image/arch/physmem.h"
#include "image/format/param_block.h"

// Far above any chain a loader or the EFI stub builds (a few records, one per option ROM).
inline constexpr u32 boot_data_max_records = 4096;

enum class boot_data_walk {
  ended,     // next_addr 0 reached
  stopped,   // the visitor asked to stop
  too_long,  // boot_data_max_records visited without reaching the end: cyclic or runaway
};

// Calls visit(u64 address, const boot_data_record& record) for each record in chain order;
// visit returns true to stop. The payload is not touched: use boot_data_payload.
template <typename Visit>
boot_data_walk boot_data_for_each(u64 head, Visit&& visit) {
  u64 addr = head;
  for (u32 n = 0; addr; ++n) {
    if (n == boot_data_max_records) return boot_data_walk::too_long;
    const auto* rec = reinterpret_cast<const boot_data_record*>(
        arch_phys_ptr(addr, sizeof(boot_data_record)));
    if (visit(addr, *rec)) return boot_data_walk::stopped;
    addr = rec->next_addr;
  }
  return boot_data_walk::ended;
}

template <typename Visit>
boot_data_walk boot_data_for_each(const boot_param_block* block, Visit&& visit) {
  return boot_data_for_each(block->header.boot_data_head, static_cast<Visit&&>(visit));
}

// The payload of the record at addr, or null when it is shorter than need bytes.
inline const u8* boot_data_payload(u64 addr, const boot_data_record& rec, u32 need) {
  if (rec.payload_len < need) return nullptr;
  return arch_phys_ptr(addr + sizeof(boot_data_record), need);
}

// The text the readers print when a walk gives up.
inline constexpr const char boot_data_too_long_message[] =
    "Boot data chain does not end (cyclic?); the rest is ignored\n";
