/*
 * Fills a 4-level page-table tree with identity mappings and walks it to tell whether a range is
 * covered. map goes through a range leaf by leaf, taking missing tables from the pool and keeping
 * present entries; mapped follows the same path without changing anything. Both reach tables
 * through virt_minus_phys, so it must be set first.
 */
#include "testing/probe-kernel/identity_tables.h"

namespace probe {
namespace {

constexpr u64 present = 1, writable = 2, large = 1ull << 7;
constexpr u64 address_bits = 0x000FFFFFFFFFF000ull;
constexpr u64 mib2 = 1ull << 21, gib = 1ull << 30;

u64* table_at(const identity_tables& t, u64 entry) {
  return reinterpret_cast<u64*>((entry & address_bits) + t.virt_minus_phys);
}

u64* next_table(identity_tables& t, u64& entry) {
  if (entry & present) return table_at(t, entry);
  if (t.pool_used == t.pool_pages) return nullptr;
  u64* page = t.pool[t.pool_used++];
  entry = (reinterpret_cast<u64>(page) - t.virt_minus_phys) | present | writable;
  return page;
}

}  // namespace

void identity_tables::map(u64 base, u64 len) {
  if (!len) return;
  u64 stop = base + len < base ? ~0ull : base + len;
  if (stop > identity_reach) {
    complete = false;
    stop = identity_reach;
  }
  if (base >= stop) return;
  // stop is at most 2^47 here, so rounding up cannot overflow.
  stop = (stop + mib2 - 1) & ~(mib2 - 1);
  for (u64 a = base & ~(mib2 - 1); a < stop;) {
    u64* pdpt = next_table(*this, top[a >> 39 & 511]);
    if (!pdpt) {
      complete = false;
      return;
    }
    u64& e3 = pdpt[a >> 30 & 511];
    // Needs an aligned start and a whole GiB left: a range starting at 1 GiB - 2 MiB takes one 2
    // MiB page first, then reaches the boundary.
    if (!(e3 & present) && gib_pages && (a & (gib - 1)) == 0 && stop - a >= gib) e3 = a | present | writable | large;
    if (e3 & large) {
      a = (a & ~(gib - 1)) + gib;
    } else {
      u64* pd = next_table(*this, e3);
      if (!pd) {
        complete = false;
        return;
      }
      u64& e2 = pd[a >> 21 & 511];
      if (!(e2 & present)) e2 = a | present | writable | large;
      a += mib2;
    }
    if (a > end) end = a;
  }
}

bool identity_tables::mapped(u64 addr, u64 len) const {
  const u64 stop = addr + (len ? len : 1);
  if (stop < addr || stop > identity_reach) return false;
  for (u64 a = addr; a < stop;) {
    const u64 e4 = top[a >> 39 & 511];
    if (!(e4 & present)) return false;
    const u64 e3 = table_at(*this, e4)[a >> 30 & 511];
    if (!(e3 & present)) return false;
    if (e3 & large) {
      a = (a & ~(gib - 1)) + gib;
      continue;
    }
    if (!(table_at(*this, e3)[a >> 21 & 511] & present)) return false;
    a = (a & ~(mib2 - 1)) + mib2;
  }
  return true;
}

}  // namespace probe
