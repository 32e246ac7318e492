#include "testing/probe-kernel/identity_map.h"

#include "testing/probe-kernel/machine.h"
#include "testing/probe-kernel/report_line.h"
#include "testing/probe-kernel/serial.h"

extern "C" u64 probe_pml4[512];

namespace probe {
namespace {

constexpr u64 present = 1, writable = 2, large = 1ull << 7;
constexpr u64 address_bits = 0x000FFFFFFFFFF000ull;
constexpr u64 mib2 = 1ull << 21, gib = 1ull << 30;
// Slots 0-255 of the top table; slot 511 holds the kernel's own area.
constexpr u64 identity_reach = 1ull << 47;
constexpr u64 low_memory = 4 * gib;  // firmware tables, ROM and devices, whatever the map says

// Table pages for the map: with 2 MiB pages one per GiB, so about 120 GiB; with 1 GiB pages
// one per 512 GiB.
constexpr usize pool_pages = 128;
alignas(4096) constinit u64 pool[pool_pages][512];
constinit usize pool_used = 0;

constinit u64 virt_minus_phys = 0;
constinit bool gib_pages = false;
constinit bool complete = true;
constinit u64 mapped_end = 0;

namespace block {
constexpr usize ext_ramdisk_image = 0x0C0, ext_ramdisk_size = 0x0C4, cmdline_addr_hi = 0x0C8;
constexpr usize e820_count = 0x1E8, ramdisk_image = 0x218, ramdisk_size = 0x21C;
constexpr usize cmdline_addr_lo = 0x228, e820_ranges = 0x2D0, e820_entry_size = 20;
constexpr usize e820_capacity = 128, size = 4096, cmdline_size = 4096;
}  // namespace block

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Every table this kernel uses lies inside it, so its virtual address follows from its physical.
u64* table_at(u64 entry) { return reinterpret_cast<u64*>((entry & address_bits) + virt_minus_phys); }

u64* next_table(u64& entry) {
  if (entry & present) return table_at(entry);
  if (pool_used == pool_pages) return nullptr;
  u64* t = pool[pool_used++];
  entry = (reinterpret_cast<u64>(t) - virt_minus_phys) | present | writable;
  return t;
}

// Maps [base, base + len) rounded out to 2 MiB; a whole aligned GiB inside it becomes one page.
void map_span(u64 base, u64 len) {
  if (!len) return;
  u64 end = base + len < base ? ~0ull : base + len;
  if (end > identity_reach) {
    complete = false;
    end = identity_reach;
  }
  if (base >= end) return;
  end = (end + mib2 - 1) & ~(mib2 - 1);
  for (u64 a = base & ~(mib2 - 1); a < end;) {
    u64* pdpt = next_table(probe_pml4[a >> 39 & 511]);
    if (!pdpt) {
      complete = false;
      return;
    }
    u64& e3 = pdpt[a >> 30 & 511];
    if (!(e3 & present) && gib_pages && (a & (gib - 1)) == 0 && end - a >= gib) e3 = a | present | writable | large;
    if (e3 & large) {
      a = (a & ~(gib - 1)) + gib;
    } else {
      u64* pd = next_table(e3);
      if (!pd) {
        complete = false;
        return;
      }
      u64& e2 = pd[a >> 21 & 511];
      if (!(e2 & present)) e2 = a | present | writable | large;
      a += mib2;
    }
    if (a > mapped_end) mapped_end = a;
  }
}

bool mapped_at(u64 a, u64* step) {
  const u64 e4 = probe_pml4[a >> 39 & 511];
  if (!(e4 & present)) return false;
  const u64 e3 = table_at(e4)[a >> 30 & 511];
  if (!(e3 & present)) return false;
  if (e3 & large) {
    *step = gib - (a & (gib - 1));
    return true;
  }
  *step = mib2 - (a & (mib2 - 1));
  return table_at(e3)[a >> 21 & 511] & present;
}

constinit report_line map_line;

void emit(report_line& l) {
  serial_write(l.data(), l.size());
  serial_write("\n", 1);
}

}  // namespace

void identity_map_memory(const probe_entry_state& st) {
  virt_minus_phys = st.virt_base - st.phys;
  constexpr u32 pdpe1gb = 1u << 26;
  gib_pages = cpuid(0x80000000).a >= 0x80000001 && (cpuid(0x80000001).d & pdpe1gb);

  map_span(0, low_memory);
  map_span(st.block, block::size);
  if (identity_mapped(st.block, block::size)) {
    const u8* b = reinterpret_cast<const u8*>(st.block);
    for (u64 i = 0; i < b[block::e820_count] && i < block::e820_capacity; ++i) {
      const u8* e = b + block::e820_ranges + i * block::e820_entry_size;
      map_span(read<u64>(e), read<u64>(e + 8));
    }
    // What the loader handed over, even where its map leaves it out.
    map_span(read<u32>(b + block::cmdline_addr_lo) | u64{read<u32>(b + block::cmdline_addr_hi)} << 32,
             block::cmdline_size);
    map_span(read<u32>(b + block::ramdisk_image) | u64{read<u32>(b + block::ext_ramdisk_image)} << 32,
             read<u32>(b + block::ramdisk_size) | u64{read<u32>(b + block::ext_ramdisk_size)} << 32);
  } else {
    complete = false;
  }
  // Only absent entries became present, but a reload costs nothing here.
  u64 cr3;
  asm volatile("mov %%cr3, %0; mov %0, %%cr3" : "=r"(cr3) : : "memory");
}

bool identity_mapped(u64 addr, u64 len) {
  if (!len) return addr < identity_reach;
  const u64 end = addr + len;
  if (end < addr || end > identity_reach) return false;
  for (u64 a = addr, step = 0; a < end; a += step)
    if (!mapped_at(a, &step)) return false;
  return true;
}

bool report_identity_map() {
  map_line.clear();
  emit(map_line.text("identity_map=").text(complete ? "all" : "partial"));
  map_line.clear();
  emit(map_line.text("identity_map_end=").hex(mapped_end));
  map_line.clear();
  emit(map_line.text("identity_map_pages=").text(gib_pages ? "1g" : "2m"));
  return complete;
}

}  // namespace probe
