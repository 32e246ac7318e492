#include "testing/probe-kernel/report_paging.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/probe_table.h"
#include "testing/probe-kernel/report_out.h"

extern "C" char _text[], __data_start_probe[];

namespace probe {
namespace {

constexpr u64 present = 1, large = 1ull << 7;
constexpr u64 address_bits = 0x000FFFFFFFFFF000ull;
constexpr u64 cr4_la57 = 1ull << 12;

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

bool readable(u64 addr, u64 len) { return identity_mapped(addr, len); }

// Walks the handed-over tables for an identity-mapped physical address: "ok" when every level
// is present and the leaf maps that very address, else the level that failed.
const char* walk(u64 cr3, bool five, u64 addr) {
  u64 table = cr3 & address_bits;
  static const char* const names[] = {"top", "512g", "1g", "2m", "4k"};
  const unsigned shifts[] = {48, 39, 30, 21, 12};
  for (unsigned level = five ? 0 : 1; level < 5; ++level) {
    if (!readable(table, 4096)) return "unreadable";
    const u64 e = read<u64>(reinterpret_cast<const u8*>(table) + 8 * ((addr >> shifts[level]) & 511));
    if (!(e & present)) return names[level];
    const bool leaf = level == 4 || ((level == 2 || level == 3) && (e & large));
    if (leaf) {
      const u64 span_mask = (1ull << shifts[level]) - 1;
      return (e & address_bits & ~span_mask) == (addr & ~span_mask) ? "ok" : "wrong-address";
    }
    table = e & address_bits;
  }
  return "no-leaf";
}

// The value of "name=0x..." on the command line, or 0.
u64 cmdline_hex(const u8* line, u64 max, const char* name) {
  for (u64 i = 0; i < max && line[i]; ++i) {
    if (i && line[i - 1] != ' ') continue;
    u64 n = 0;
    while (name[n] && i + n < max && line[i + n] == u8(name[n])) ++n;
    if (name[n]) continue;
    u64 v = 0;
    for (u64 j = i + n + 2; j < max; ++j) {  // past "0x"
      const u8 c = line[j];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) break;
      v = v << 4 | u64(d);
    }
    return v;
  }
  return 0;
}

// The tables the entry test loader builds at t: PML4, PDPT, eight directories mapping 0-8 GiB
// with 2 MiB pages, and a PML5 over the PML4. The processor's accessed and dirty bits aside,
// every entry must be as the loader wrote it.
bool loader_tables_intact(u64 t) {
  if (!readable(t, 0xB000)) return false;
  const u64* q = reinterpret_cast<const u64*>(t);
  constexpr u64 set_by_cpu = 0x60;
  auto same = [&](u64 i, u64 want) { return (q[i] & ~set_by_cpu) == want; };
  if (!same(0, t + 0x1000 + 3)) return false;
  for (u64 i = 0; i < 8; ++i)
    if (!same(512 + i, t + 0x2000 + i * 0x1000 + 3)) return false;
  for (u64 j = 0; j < 4096; ++j)
    if (!same(1024 + j, j << 21 | 0x83)) return false;
  return same(0xA000 / 8, 0) || same(0xA000 / 8, t + 3);
}

void report_initrd(const boot_param_block& b) {
  const u64 addr = b.header.initrd_addr_lo | u64{b.initrd_addr_hi} << 32;
  const u64 size = b.header.initrd_size_lo | u64{b.initrd_size_hi} << 32;
  emit(field("initrd_addr").hex(addr));
  emit(field("initrd_size").hex(size));
  if (!addr || !size) return;
  // The test initrds are a prefix of the check table's word sequence.
  const char* verdict = "ok";
  if (!readable(addr, size) || size % 8) {
    verdict = "unreadable";
  } else {
    table_words expect;
    const u64* w = reinterpret_cast<const u64*>(addr);
    for (u64 i = 0; i < size / 8; ++i)
      if (w[i] != expect.next()) {
        verdict = "bad";
        break;
      }
  }
  emit(field("initrd_check").text(verdict));
}

}  // namespace

void report_paging(const probe_entry_state& st, const u8* b) {
  const bool five = st.cr4 & cr4_la57;
  emit(field("handed_cr3").hex(st.cr3));
  emit(field("handed_walk_levels").dec(five ? 5 : 4));
  // The kernel's first byte and its data, 14 MiB further on, through the tables it was handed.
  const u64 data_phys = st.phys + u64(__data_start_probe - _text);
  emit(field("handed_map_text").text(walk(st.cr3, five, st.phys)));
  emit(field("handed_map_data").text(walk(st.cr3, five, data_phys)));

  const auto& block = *reinterpret_cast<const boot_param_block*>(b);
  report_initrd(block);

  const u64 line = block.header.cmdline_addr_lo | u64{block.cmdline_addr_hi} << 32;
  if (line && readable(line, 2048)) {
    const u64 t = cmdline_hex(reinterpret_cast<const u8*>(line), 2048, "probe.loader_tables=");
    if (t) emit(field("loader_tables").text(loader_tables_intact(t) ? "intact" : "changed"));
  }
}

}  // namespace probe
