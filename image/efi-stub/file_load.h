#pragma once
// The older way to hand the kernel an initrd: files named in the image's load options, read
// from the volume the image was loaded from and laid end to end in one block of pages.
#include "image/efi-stub/efi.h"

// Reads every file named after `option` (option_bytes bytes of UTF-16) in the load options of
// the loaded-image protocol `image`. Success: *address = the block (0 when none was needed),
// *size = total bytes, EFI_SUCCESS when total > 0, else EFI_NOT_READY. On failure nothing
// stays allocated and the outputs are not written.
efi_status load_files_from_options(u64 image, const u16* option, u32 option_bytes, u64 soft_limit,
                                   u64 hard_limit, u64* address, u64* size);

// Bytes asked of one Read call, unless "efi=nochunk".
inline constexpr u64 file_read_piece = 0x100000;
// EFI_FILE_INFO up to its name, then a name of 256 units.
inline constexpr u64 file_info_name_offset = 80;
inline constexpr u64 file_info_buffer_size = 592;
