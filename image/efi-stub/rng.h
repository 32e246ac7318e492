#pragma once
// Random bytes from the firmware's EFI_RNG_PROTOCOL: for the placement seed, and as the seed
// table the kernel seeds its own generator from.
#include "image/efi-stub/efi.h"

// The seed table as the kernel finds it through the configuration table.
struct random_seed_table {
  u32 seed_len;
  u8 seed_bytes[];
};
static_assert(__builtin_offsetof(random_seed_table, seed_bytes) == 4);

namespace seed_table {
inline constexpr u32 fresh_bytes = 32;
inline constexpr u32 kept_max = 512;  // a larger previous table is not merged
}  // namespace seed_table

extern "C" {
// The firmware's default algorithm; `out` is untouched when there is no generator.
efi_status rng_fill_bytes(u64 size, void* out);
// Never stops the boot; the status says what became of the table.
efi_status install_random_seed_table();
}
