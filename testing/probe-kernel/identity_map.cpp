#include "testing/probe-kernel/identity_map.h"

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

namespace block {
constexpr usize ext_ramdisk_image = 0x0C0, ext_ramdisk_size = 0x0C4, cmdline_addr_hi = 0x0C8;
constexpr usize e820_count = 0x1E8, ramdisk_image = 0x218, ramdisk_size = 0x21C;
constexpr usize cmdline_addr_lo = 0x228, boot_data_head = 0x250, e820_ranges = 0x2D0;
constexpr usize e820_entry_size = 20, e820_capacity = 128, size = 4096, cmdline_size = 4096;
}  // namespace block

// The boot data chain: 16-byte record headers; type 1 carries the E820 entries past 128.
constexpr u32 record_e820_overflow = 1;
constexpr usize record_header = 16;
constexpr int record_limit = 64;  // a chain that loops must end too

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

void map_e820(const u8* entries, u64 count) {
  for (u64 i = 0; i < count; ++i) {
    const u8* e = entries + i * block::e820_entry_size;
    tables.map(read<u64>(e), read<u64>(e + 8));
  }
}

void map_overflow_records(u64 record) {
  for (int n = 0; record && n < record_limit; ++n) {
    tables.map(record, record_header);
    if (!tables.mapped(record, record_header)) return;
    const u8* r = reinterpret_cast<const u8*>(record);
    const u32 len = read<u32>(r + 12);
    if (read<u32>(r + 8) == record_e820_overflow) {
      tables.map(record + record_header, len);
      if (tables.mapped(record + record_header, len)) map_e820(r + record_header, len / block::e820_entry_size);
    }
    record = read<u64>(r);
  }
}

}  // namespace

void identity_map_memory(const probe_entry_state& st) {
  tables.virt_minus_phys = st.virt_base - st.phys;
  constexpr u32 pdpe1gb = 1u << 26;
  tables.gib_pages = cpuid(0x80000000).a >= 0x80000001 && (cpuid(0x80000001).d & pdpe1gb);

  tables.map(0, low_memory);
  tables.map(st.block, block::size);
  if (tables.mapped(st.block, block::size)) {
    const u8* b = reinterpret_cast<const u8*>(st.block);
    const u64 n = b[block::e820_count];
    map_e820(b + block::e820_ranges, n < block::e820_capacity ? n : block::e820_capacity);
    map_overflow_records(read<u64>(b + block::boot_data_head));
    // What the loader handed over, even where its map leaves it out.
    tables.map(read<u32>(b + block::cmdline_addr_lo) | u64{read<u32>(b + block::cmdline_addr_hi)} << 32,
               block::cmdline_size);
    tables.map(read<u32>(b + block::ramdisk_image) | u64{read<u32>(b + block::ext_ramdisk_image)} << 32,
               read<u32>(b + block::ramdisk_size) | u64{read<u32>(b + block::ext_ramdisk_size)} << 32);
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
