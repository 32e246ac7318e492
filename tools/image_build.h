#pragma once
// Assembles the image file: sector 0 with its PE/COFF view and the image header, the setup
// sectors, the .compat table, the protected-mode part and the closing checksum word.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/format/image_header.h"
#include "image/format/types.h"

namespace ki::tools {

inline constexpr u32 pm_file_offset = pm_part_file_offset;
inline constexpr u32 setup_tail_offset = 0x4658;
inline constexpr u32 setup_tail_signature = realmode_tail_signature;
inline constexpr u32 compat_offset = 0x4000;
inline constexpr u32 version_text_offset = hdr::version_text_offset + hdr::version_text_bias;
inline constexpr u32 packed_kernel_offset = hdr::packed_kernel_offset;

// Symbol values from `nm` output.
using symbol_table = std::map<std::string, u64, std::less<>>;
symbol_table parse_nm_output(std::string_view text);

struct image_inputs {
  // The setup linked at 0: file offsets 0 to 0x4FFF. Required; placeholder_setup() stands in
  // only where a caller names it.
  std::optional<std::vector<u8>> setup;
  std::vector<u8> pm;                    // the protected-mode part's file bytes
  symbol_table symbols;                  // of the protected-mode part
  std::string version_text;
};

// Where the image's pieces landed, for callers that report or check them.
struct image_layout {
  u32 file_size = 0;
  u32 pm_mem_size = 0;
  u32 unpack_footprint = 0;
  u32 text_size = 0;   // .text from 0x5000
  u32 data_start = 0;  // file offset of .data
};

std::vector<u8> build_image(const image_inputs& in, image_layout* layout = nullptr);

// The smallest unpack_footprint that lets the kernel be decoded in place under the moved image:
// output may not catch up with unread packed input, however the remaining blocks expand, and
// segments moved past the unpacked bytes (up to kernel_written_size) may not reach the code
// that runs after it.
u64 in_place_footprint(u64 unpacked, u64 packed, u64 packed_offset, u64 pm_mem_size,
                       u64 kernel_mem_size, u64 kernel_written_size = 0);

// A setup that only halts, for images entered past the real-mode part (tests, direct loaders).
std::vector<u8> placeholder_setup();

// The version text loaders and file-inspection tools print: release, who built it where,
// the build number and the build date, as "REL (USER@HOST) #N DATE".
struct build_facts {
  std::string release = "kernel-image";
  std::string builder;
  std::string host;
  unsigned build_number = 1;
  long long date = 0;  // seconds since 1970, printed in UTC
};
std::string image_version_text(const build_facts& b);

// entry_capabilities from the entries and paging code the part holds.
u16 entry_capabilities_of(const symbol_table& symbols);

}  // namespace ki::tools
