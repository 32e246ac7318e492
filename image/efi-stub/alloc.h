#pragma once
// The stub's page allocations: below a limit, released again, or at a random aligned address
// of free firmware memory.
#include "image/efi-stub/efi.h"

efi_status alloc_pages_below(u64 size, u64* address, u64 max);
void free_page_range(u64 size, u64 address);
efi_status random_physical_alloc(u64 size, u64 align, u64* address, u32 random, u32 memory_type,
                                 u64 min, u64 max);
bool soft_reserve_honoured();

// One descriptor's slots for random_physical_alloc: aligned starts s with [s, s + size)
// inside the descriptor and inside [min, max]. Exposed for the property tests.
u64 descriptor_slots(const efi_memory_descriptor& d, u64 size, u64 align, u64 min, u64 max);
bool descriptor_usable(const efi_memory_descriptor& d);
