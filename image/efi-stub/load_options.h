#pragma once
// The kernel command line from the image's UTF-16 load options.
#include "image/efi-stub/efi.h"

// Replaces options and size by the OptionalData of a whole EFI_LOAD_OPTION record that some
// firmware hands over instead of the optional data alone; otherwise changes nothing.
void unwrap_efi_load_option(const void** options, u32* size);

// A pool copy of the command line (UTF-8, at most 2047 bytes, NUL-terminated), or null when
// the pool allocation fails. *size_out = length + 1 on success.
char* cmdline_from_load_options(u64 loaded_image, int* size_out);

inline constexpr int cmdline_max_bytes = 2047;
