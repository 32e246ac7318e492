#pragma once
// The 64-bit random values placement is drawn from: a hash of build and boot data mixed with
// the best hardware source present (RDRAND, else the time-stamp counter, else the 8254).
#include "image/format/types.h"

extern "C" {

// The image's version text; its first 144 bytes feed the hash.
extern const char build_banner[];

// Always returns a value; needs no memory and no set-up beyond the capability words.
u64 boot_random_u64();

}  // extern "C"

inline constexpr u64 boot_random_fold_multiplier = 0x5D6008CBF3848DD3;
inline constexpr int build_banner_hashed_bytes = 144;

// The final step: the 128-bit product with the multiplier, its halves added.
u64 boot_random_fold(u64 h);

// Reads done before the 8254's count is used whatever its status says: an absent timer
// answers 0xFF, whose null-count bit never clears.
inline constexpr int pit_read_attempts = 1000;
