#pragma once
// Unpacking the kernel the image carries: decode the legacy LZ4 frame into the destination,
// move the ELF's loadable segments into place, and apply the relocation lists when the kernel
// runs at another virtual address than it was linked for.
#include "image/format/types.h"

extern "C" {
using decompress_error_fn = void (*)(const char* message);
}

// A packed kernel and the build constants written with it.
struct packed_kernel_view {
  const u8* frame;  // magic, blocks, then the u32 unpacked-size trailer
  u32 packed_length;
  u32 unpacked_length;
  u32 reloc_target_limit;
  // The destination holds the larger of this and unpacked_length: segments may be moved past
  // the unpacked bytes into the kernel's memory.
  u64 kernel_mem_size = 0;
};

inline constexpr u32 lz4_legacy_magic = 0x184C2102;
inline constexpr u64 lz4_legacy_block_size = 0x800000;
inline constexpr u64 kernel_link_phys = 0x1000000;
// The largest kernel memory size the EFI stub's random virtual placement can hold: it picks
// an offset in [0, this - size) above kernel_link_phys, keeping the kernel within 1 GiB.
inline constexpr u64 kernel_mem_size_limit = 0x3F000000;

// Returns the entry point's offset from destination, or -1 once `error` returned after a
// failure of any stage: the UEFI caller reports it and goes back to the firmware, the
// decompressor passes fatal_error, which halts.
s64 unpack_packed_kernel(const packed_kernel_view& kernel, u64 destination, u64 virt_addr,
                         decompress_error_fn error);

// The image's packed kernel and its build constants (written by ki_pack_kernel).
extern "C" {
[[gnu::visibility("hidden")]] extern const u8 packed_kernel_start[];
[[gnu::visibility("hidden")]] extern const u32 packed_length;
[[gnu::visibility("hidden")]] extern const u32 unpacked_length;
[[gnu::visibility("hidden")]] extern const u64 kernel_mem_size;
[[gnu::visibility("hidden")]] extern const u32 reloc_target_limit;
[[gnu::visibility("hidden")]] extern const u64 kernel_protect_size;
}

inline s64 unpack_kernel_image(u64 destination, u64 virt_addr, decompress_error_fn error) {
  return unpack_packed_kernel({packed_kernel_start, packed_length, unpacked_length,
                               reloc_target_limit, kernel_mem_size},
                              destination, virt_addr, error);
}
