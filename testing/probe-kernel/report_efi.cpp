#include "testing/probe-kernel/report_efi.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/report_out.h"

extern "C" const char _text[];
extern "C" const char _end[];

namespace probe {
namespace {

constexpr u64 systab_signature = 0x5453595320494249ull;

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// The E820 type of a UEFI memory type, as the UEFI standard's table for legacy tables has it.
u32 e820_type(u32 efi_type) {
  switch (efi_type) {
    case 1: case 2: case 3: case 4: case 7: return 1;
    case 8: return 5;
    case 9: return 3;
    case 10: return 4;
    case 14: return 7;
    case 0: case 5: case 6: case 11: case 12: case 13: return 2;
    default: return 0;
  }
}

// Walks the UEFI map, merging touching ranges of one type, and compares each result with
// the next E820 entry. Returns the index of the first mismatch, or -1.
long first_mismatch(const boot_param_block& b, u64 map, u32 size, u32 dsize) {
  const u64 n = dsize ? size / dsize : 0;
  const u64 count = b.e820_range_count;
  u64 k = 0, base = 0, len = 0;
  u32 type = 0;
  auto check = [&]() -> bool {
    if (!type) return true;
    if (k >= count || k >= e820_max_ranges) return false;
    const address_range_descriptor& e = b.e820_ranges[k];
    const bool same = e.base_addr == base && e.length == len && e.type == type;
    ++k;
    return same;
  };
  for (u64 i = 0; i < n; ++i) {
    const u8* d = reinterpret_cast<const u8*>(map + i * dsize);
    const u32 t = e820_type(read<u32>(d));
    if (!t) continue;
    const u64 start = read<u64>(d + 8), bytes = read<u64>(d + 0x18) * 4096;
    if (t == type && base + len == start) {
      len += bytes;
      continue;
    }
    if (!check()) return static_cast<long>(k - 1);
    base = start;
    len = bytes;
    type = t;
  }
  if (!check()) return static_cast<long>(k - 1);
  return k == count ? -1 : static_cast<long>(k);
}

constexpr u32 conventional = 7, loader_code = 1;
constexpr u64 hot_pluggable = 1ull << 20, specific_purpose = 1ull << 18, more_reliable = 1ull << 16;
constexpr u64 mib2 = 0x200000, slot_floor = 0x1000000;

struct piece {
  u64 start, end;  // end exclusive; 0 when it reaches the top of the address space
  u64 attribute;
};

// The first 2 MiB-aligned start at or above 16 MiB whose window fits in the piece, or 0.
u64 first_fit(const piece& p, u64 footprint, u64 max) {
  const u64 lo = p.start > slot_floor ? p.start : slot_floor;
  const u64 s = (lo + mib2 - 1) & ~(mib2 - 1);
  if (s < lo) return 0;
  const u64 last = p.end ? p.end - 1 : ~0ull;
  if (last < footprint - 1 || s > last - (footprint - 1) || s + (footprint - 1) > max) return 0;
  return s;
}

struct lowest_slot {
  u32 kernel_type;  // of the descriptor holding the kernel's range, or ~0u
  u64 expected;     // 0 when no slot fits
};

// The slot an allocation without randomness takes, worked out again from the handed-over map.
// The kernel's pages were conventional when they were taken, so they count as free again, joined
// to the conventional piece the firmware split off just below them (it keeps the attributes, and
// touching ranges of one type and attributes are one descriptor). Since then memory has only
// turned conventional again where small pool buffers of the stub and the firmware were freed,
// and the firmware takes those from the top of memory: a window below the kernel that is free
// now was free then, so a lower fit here means the stub passed it over.
lowest_slot find_lowest_slot(u64 map, u32 size, u32 dsize, u64 kernel, u64 footprint, u64 max) {
  const u64 n = size / dsize;
  const u64 kernel_end = kernel + footprint;
  auto desc = [&](u64 i) { return reinterpret_cast<const u8*>(map + i * dsize); };
  auto range = [&](const u8* d) {
    const u64 start = read<u64>(d + 8);
    return piece{start, start + read<u64>(d + 0x18) * 4096, read<u64>(d + 0x20)};
  };
  auto usable = [](const u8* d) {
    // The scenarios never pass the option that lets the stub take specific-purpose memory.
    const u64 a = read<u64>(d + 0x20);
    return read<u32>(d) == conventional && read<u64>(d + 0x18) != 0 &&
           !(a & (hot_pluggable | specific_purpose));
  };
  lowest_slot r{~0u, 0};
  u64 holder = n, below = n;
  for (u64 i = 0; i < n; ++i) {
    const piece p = range(desc(i));
    if (p.start <= kernel && kernel_end <= p.end && kernel_end > kernel) holder = i;
  }
  if (holder == n) return r;
  r.kernel_type = read<u32>(desc(holder));
  const u64 kernel_attr = range(desc(holder)).attribute;
  for (u64 i = 0; i < n; ++i)
    if (usable(desc(i)) && range(desc(i)).end == kernel && range(desc(i)).attribute == kernel_attr)
      below = i;

  // Where any usable memory is more reliable, the stub takes only such slots.
  for (int pass = 0; pass < 2; ++pass) {
    const bool reliable_only = pass == 0;
    for (u64 i = 0; i < n; ++i) {
      piece p = range(desc(i));
      if (i == below) {
        p.end = kernel_end;
      } else if (i == holder) {
        if (below != n) continue;
        p = {kernel, kernel_end, kernel_attr};
      } else if (!usable(desc(i))) {
        continue;
      }
      if (reliable_only && !(p.attribute & more_reliable)) continue;
      if (const u64 s = first_fit(p, footprint, max)) {
        r.expected = s;
        return r;
      }
    }
  }
  return r;
}

// Whether the system table lists the memory-map copy that only our stub installs: proof that
// the stub ran and left boot services itself. The table's layout is the firmware's width.
const char* stub_memmap_table(u64 systab, bool wide) {
  if (!identity_mapped(systab, 0x78)) return "unreadable";
  const u8* t = reinterpret_cast<const u8*>(systab);
  const u64 count = wide ? read<u64>(t + 0x68) : read<u32>(t + 0x40);
  const u64 entries = wide ? read<u64>(t + 0x70) : read<u32>(t + 0x44);
  const u64 stride = wide ? 24 : 20;
  if (count > 1024 || !identity_mapped(entries, count * stride)) return "unreadable";
  static constexpr u8 guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                  0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
  for (u64 i = 0; i < count; ++i) {
    const u8* e = reinterpret_cast<const u8*>(entries + i * stride);
    bool same = true;
    for (int k = 0; k < 16; ++k) same = same && e[k] == guid[k];
    if (same) return "yes";
  }
  return "no";
}

}  // namespace

void report_efi(const u8* b, u64 phys) {
  const auto& block = *reinterpret_cast<const boot_param_block*>(b);
  const efi_system_info& info = block.efi_system_info;
  const u32 sig = info.fw_signature;
  if (sig != efi_signature_64 && sig != efi_signature_32) return;
  const u64 systab = u64{info.system_table_hi} << 32 | info.system_table_lo;
  const u64 map = u64{info.memory_map_hi} << 32 | info.memory_map_lo;
  const u32 dsize = info.descriptor_size, size = info.memory_map_size;
  emit(field("efi_signature").text(sig == efi_signature_64 ? "EL64" : "EL32"));
  emit(field("efi_system_table").hex(systab));
  if (identity_mapped(systab, 8))
    emit(field("efi_system_table_valid")
             .text(read<u64>(reinterpret_cast<const u8*>(systab)) == systab_signature ? "yes" : "no"));
  emit(field("efi_stub_memmap_table").text(stub_memmap_table(systab, sig == efi_signature_64)));
  emit(field("efi_memmap").hex(map));
  emit(field("efi_memmap_size").dec(size));
  emit(field("efi_descriptor_size").dec(dsize));
  emit(field("efi_descriptor_version").dec(info.descriptor_version));
  if (identity_mapped(map, size) && dsize >= 40) {
    const long bad = first_mismatch(block, map, size, dsize);
    emit(field("efi_e820_consistent").text(bad < 0 ? "yes" : "no"));
    if (bad >= 0) emit(field("efi_e820_first_mismatch").dec(static_cast<u64>(bad)));
    // The stub's footprint: the kernel's memory size, larger than its file, in 2 MiB units.
    const u64 footprint = (static_cast<u64>(_end - _text) + mib2 - 1) & ~(mib2 - 1);
    const lowest_slot l = find_lowest_slot(map, size, dsize, phys, footprint,
                                           sig == efi_signature_64 ? ~0ull : 0xFFFFFFFFull);
    if (l.kernel_type == ~0u)
      emit(field("efi_kernel_memory_type").text("none"));
    else
      emit(field("efi_kernel_memory_type").dec(l.kernel_type));
    emit(field("efi_lowest_slot_expected").hex(l.expected));
    emit(field("efi_lowest_slot")
             .text(l.kernel_type == loader_code && l.expected == phys ? "yes" : "no"));
  }
}

}  // namespace probe
