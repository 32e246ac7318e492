#pragma once
// Turns a kernel ELF (linked with its relocation sections kept) into the packed kernel the image
// carries: the ELF bytes, the relocation lists after them, the whole in a legacy LZ4 frame.
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/format/types.h"

namespace ki::tools {

struct tool_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Numbers in the tools' messages.
inline std::string hex(u64 v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

inline constexpr u64 kernel_phys_base = 0x1000000;
inline constexpr u64 kernel_virt_base = 0xFFFFFFFF81000000;
inline constexpr u64 kernel_virt_to_phys = kernel_virt_base - kernel_phys_base;
inline constexpr u64 segment_alignment = 0x200000;
inline constexpr u32 lz4_legacy_magic = 0x184C2102;
inline constexpr u32 lz4_block_bytes = 0x800000;

// Low 32 bits of the virtual address of each field to patch, per list.
struct reloc_lists {
  std::vector<u32> add32;      // fields holding a 32-bit kernel address
  std::vector<u32> sub32;      // 32-bit PC-relative fields aimed at addresses that do not move
  std::vector<u32> add64;      // fields holding a 64-bit kernel address
};

struct kernel_facts {
  u64 entry = 0;
  u64 mem_size = 0;       // from the kernel's start to the end of its last segment in memory
  u64 protect_size = 0;   // the executable range, which UEFI boots make read-only
  u32 reloc_limit = 0;    // highest patch offset from the kernel's start that still fits 8 bytes
  u64 written_size = 0;   // how far unpacking writes: the ELF with its lists, or a segment moved past them
  bool has_relocations = false;  // linked with its relocation sections kept
  bool writable_in_protected = false;  // writable bytes inside the protected range
  reloc_lists lists;
};

struct build_constants {
  u32 packed_length = 0;
  u32 unpacked_length = 0;
  u64 kernel_mem_size = 0;
  u32 reloc_target_limit = 0;
  u64 kernel_protect_size = 0;
  u64 kernel_written_size = 0;  // for the image's footprint only: the unpacker never reads it
};

struct packed_kernel {
  std::vector<u8> frame;  // the frame with its trailer
  build_constants constants;
  kernel_facts facts;
};

// Reads the ELF and derives its lists and sizes; refuses what the unpacker could not place.
kernel_facts analyse_kernel_elf(std::span<const u8> elf);

// The tail the unpacker reads backwards: 0, 64-bit list, 0, inverse list, 0, 32-bit list.
std::vector<u8> encode_reloc_lists(const reloc_lists& lists);

// A legacy frame of independent 8 MiB blocks followed by the total unpacked size.
std::vector<u8> lz4_legacy_pack(std::span<const u8> data, int level);

packed_kernel pack_kernel(std::span<const u8> elf, int level);

std::string constants_assembly(const build_constants& c);

}  // namespace ki::tools
