#include "testing/probe-kernel/identity_map.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_tables.h"
#include "testing/probe-kernel/machine.h"
#include "testing/probe-kernel/report_out.h"

extern "C" u64 probe_pml4[512];

namespace probe {
namespace {

constexpr u64 low_memory = 4ull << 30;  // firmware tables, ROM and devices, whatever the map says

// With 2 MiB pages a table page per GiB, so about 120 GiB; with 1 GiB pages one per 512 GiB.
constexpr usize pool_pages = 128;
alignas(4096) constinit u64 pool[pool_pages][512];
constinit identity_tables tables = {probe_pml4, pool, pool_pages, 0, false, 0, true, 0};

constexpr usize cmdline_size = 4096;

// The boot data chain: the E820 overflow record carries the entries past 128.
constexpr usize record_header = sizeof(boot_data_record);
constexpr int record_limit = 64;  // a chain that loops must end too

void map_e820(const address_range_descriptor* entries, u64 count) {
  for (u64 i = 0; i < count; ++i) tables.map(entries[i].base_addr, entries[i].length);
}

void map_overflow_records(u64 record) {
  for (int n = 0; record && n < record_limit; ++n) {
    tables.map(record, record_header);
    if (!tables.mapped(record, record_header)) return;
    const auto& r = *reinterpret_cast<const boot_data_record*>(record);
    const u32 len = r.payload_len;
    if (r.record_type == bd_e820_overflow) {
      tables.map(record + record_header, len);
      if (tables.mapped(record + record_header, len))
        map_e820(reinterpret_cast<const address_range_descriptor*>(r.payload),
                 len / sizeof(address_range_descriptor));
    }
    record = r.next_addr;
  }
}

}  // namespace

void identity_map_memory(const probe_entry_state& st) {
  tables.virt_minus_phys = st.virt_base - st.phys;
  constexpr u32 pdpe1gb = 1u << 26;
  tables.gib_pages = cpuid(0x80000000).a >= 0x80000001 && (cpuid(0x80000001).d & pdpe1gb);

  tables.map(0, low_memory);
  tables.map(st.block, sizeof(boot_param_block));
  if (tables.mapped(st.block, sizeof(boot_param_block))) {
    const auto& b = *reinterpret_cast<const boot_param_block*>(st.block);
    const u64 n = b.e820_range_count;
    map_e820(b.e820_ranges, n < e820_max_ranges ? n : e820_max_ranges);
    map_overflow_records(b.header.boot_data_head);
    // What the loader handed over, even where its map leaves it out.
    tables.map(b.header.cmdline_addr_lo | u64{b.cmdline_addr_hi} << 32, cmdline_size);
    tables.map(b.header.initrd_addr_lo | u64{b.initrd_addr_hi} << 32,
               b.header.initrd_size_lo | u64{b.initrd_size_hi} << 32);
  } else {
    tables.complete = false;
  }
  // Only absent entries became present, but a reload costs nothing here.
  u64 cr3;
  asm volatile("mov %%cr3, %0; mov %0, %%cr3" : "=r"(cr3) : : "memory");
}

bool identity_mapped(u64 addr, u64 len) { return tables.mapped(addr, len); }

bool report_identity_map() {
  emit(field("identity_map").text(tables.complete ? "all" : "partial"));
  emit(field("identity_map_end").hex(tables.end));
  emit(field("identity_map_pages").text(tables.gib_pages ? "1g" : "2m"));
  return tables.complete;
}

}  // namespace probe
