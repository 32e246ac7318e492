#pragma once
// Fixed physical addresses (BIOS data area, EBDA, ROM area, text screen, a loader's command
// line) reached through one accessor, so host tests can stand a fake memory behind them.
#include "image/format/types.h"

extern "C" {
// A pointer through which [phys, phys + len) can be read and written. In the image, where
// memory is identity-mapped, this is the address itself.
u8* arch_phys_ptr(u64 phys, usize len);
}

inline u8 phys_read8(u64 phys) { return *arch_phys_ptr(phys, 1); }

// A little-endian value of `bytes` (1 to 8) bytes at phys: firmware tables are packed, so their
// fields are read byte by byte.
inline u64 phys_read_le(u64 phys, int bytes) {
  const u8* p = arch_phys_ptr(phys, usize(bytes));
  u64 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
