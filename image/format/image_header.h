#pragma once
// The loader-facing header at file offsets 0x1F1-0x26B. The real-mode setup copies these
// bytes to the same offsets of the boot parameter block, so the record is laid out with its
// absolute file offsets in mind: image_header_offset + field offset is the file offset.
#include "image/format/types.h"

inline constexpr u32 image_header_offset = 0x1F1;
inline constexpr u32 image_header_end = 0x26C;  // first byte after the header (setup code)

struct [[gnu::packed]] image_header {
  u8 realmode_sectors;        // 0x1F1
  u16 root_readonly;          // 0x1F2
  u32 pm_part_paragraphs;     // 0x1F4
  u16 reserved_1f8;           // 0x1F8
  u16 video_mode_request;     // 0x1FA
  u16 rootfs_devno;           // 0x1FC
  u16 boot_sector_mark;       // 0x1FE
  u8 entry_jump[2];           // 0x200
  u32 header_magic;           // 0x202
  u16 protocol_version;       // 0x206
  u32 pre_switch_hook;        // 0x208
  u16 legacy_load_segment;    // 0x20C
  u16 version_text_offset;    // 0x20E
  u8 loader_id;               // 0x210
  u8 load_mode_flags;         // 0x211
  u16 old_cmdline_move_size;  // 0x212
  u32 pm_entry_address;       // 0x214
  u32 initrd_addr_lo;         // 0x218
  u32 initrd_size_lo;         // 0x21C
  u32 reserved_220;           // 0x220
  u16 realmode_heap_limit;    // 0x224
  u8 loader_version_hi;       // 0x226
  u8 loader_id_hi;            // 0x227
  u32 cmdline_addr_lo;        // 0x228
  u32 initrd_limit;           // 0x22C
  u32 load_alignment;         // 0x230
  u8 may_relocate;            // 0x234
  u8 min_align_log2;          // 0x235
  u16 entry_capabilities;     // 0x236
  u32 cmdline_max_len;        // 0x238
  u32 platform_kind;          // 0x23C
  u64 platform_data_addr;     // 0x240
  u32 packed_kernel_offset;   // 0x248
  u32 packed_kernel_length;   // 0x24C
  u64 boot_data_head;         // 0x250
  u64 default_load_base;      // 0x258
  u32 unpack_footprint;       // 0x260
  u32 handoff_entry_offset;   // 0x264
  u32 loader_info_offset;     // 0x268
};

#define KI_HDR_AT(field, file_offset) \
  static_assert(image_header_offset + __builtin_offsetof(image_header, field) == (file_offset))
KI_HDR_AT(realmode_sectors, 0x1F1);
KI_HDR_AT(root_readonly, 0x1F2);
KI_HDR_AT(pm_part_paragraphs, 0x1F4);
KI_HDR_AT(reserved_1f8, 0x1F8);
KI_HDR_AT(video_mode_request, 0x1FA);
KI_HDR_AT(rootfs_devno, 0x1FC);
KI_HDR_AT(boot_sector_mark, 0x1FE);
KI_HDR_AT(entry_jump, 0x200);
KI_HDR_AT(header_magic, 0x202);
KI_HDR_AT(protocol_version, 0x206);
KI_HDR_AT(pre_switch_hook, 0x208);
KI_HDR_AT(legacy_load_segment, 0x20C);
KI_HDR_AT(version_text_offset, 0x20E);
KI_HDR_AT(loader_id, 0x210);
KI_HDR_AT(load_mode_flags, 0x211);
KI_HDR_AT(old_cmdline_move_size, 0x212);
KI_HDR_AT(pm_entry_address, 0x214);
KI_HDR_AT(initrd_addr_lo, 0x218);
KI_HDR_AT(initrd_size_lo, 0x21C);
KI_HDR_AT(reserved_220, 0x220);
KI_HDR_AT(realmode_heap_limit, 0x224);
KI_HDR_AT(loader_version_hi, 0x226);
KI_HDR_AT(loader_id_hi, 0x227);
KI_HDR_AT(cmdline_addr_lo, 0x228);
KI_HDR_AT(initrd_limit, 0x22C);
KI_HDR_AT(load_alignment, 0x230);
KI_HDR_AT(may_relocate, 0x234);
KI_HDR_AT(min_align_log2, 0x235);
KI_HDR_AT(entry_capabilities, 0x236);
KI_HDR_AT(cmdline_max_len, 0x238);
KI_HDR_AT(platform_kind, 0x23C);
KI_HDR_AT(platform_data_addr, 0x240);
KI_HDR_AT(packed_kernel_offset, 0x248);
KI_HDR_AT(packed_kernel_length, 0x24C);
KI_HDR_AT(boot_data_head, 0x250);
KI_HDR_AT(default_load_base, 0x258);
KI_HDR_AT(unpack_footprint, 0x260);
KI_HDR_AT(handoff_entry_offset, 0x264);
KI_HDR_AT(loader_info_offset, 0x268);
#undef KI_HDR_AT
static_assert(image_header_offset + sizeof(image_header) == image_header_end);

// Fixed values of this image's header. Sizes and offsets that depend on the build
// (pm_part_paragraphs, packed_kernel_length, unpack_footprint, handoff_entry_offset,
// loader_info_offset) come from the build, not from here.
namespace hdr {
inline constexpr u8 realmode_sectors = 39;
inline constexpr u16 root_readonly = 1;
inline constexpr u16 video_mode_request = 0xFFFF;
inline constexpr u16 boot_sector_mark = 0xAA55;
inline constexpr u8 entry_jump[2] = {0xEB, 0x6A};
inline constexpr u32 header_magic = 0x53726448;  // "HdrS" read as a little-endian u32
inline constexpr u16 protocol_version = 0x020F;
inline constexpr u16 legacy_load_segment = 0x1000;
inline constexpr u16 version_text_offset = 0x42C0;
inline constexpr u16 version_text_bias = 0x200;  // the text lies at version_text_offset + this
inline constexpr u8 loader_id_efi_stub = 0x21;
inline constexpr u8 load_mode_flags = 0x01;
inline constexpr u16 old_cmdline_move_size = 0x8000;
inline constexpr u32 pm_entry_address = 0x100000;
inline constexpr u16 realmode_heap_limit = 0x5BE0;
inline constexpr u32 initrd_limit = 0x7FFFFFFF;
inline constexpr u32 load_alignment = 0x200000;
inline constexpr u8 may_relocate = 1;
inline constexpr u8 min_align_log2 = 21;
// entry_capabilities bits, each set only when the part holds what it announces; a complete
// image has them all (0x7F).
inline constexpr u16 cap_entry64 = 0x01;             // head_entry64 at 0x200
inline constexpr u16 cap_entry64_above_4g = 0x02;    // head_entry64 takes a part above 4 GiB
inline constexpr u16 cap_handoff32 = 0x04;           // efi_handoff_entry32
inline constexpr u16 cap_handoff64 = 0x08;           // efi_handoff_entry64
inline constexpr u16 cap_firmware_stub = 0x10;       // the firmware entry runs the stub
inline constexpr u16 cap_paging_5level = 0x20;       // entered with either paging depth
inline constexpr u16 cap_paging_switch = 0x40;       // switches the paging depth itself
inline constexpr u16 entry_capabilities = 0x7F;
inline constexpr u32 cmdline_max_len = 2047;
inline constexpr u32 packed_kernel_offset = 0x2CC;
inline constexpr u64 default_load_base = 0x1000000;

// load_mode_flags bits.
inline constexpr u8 load_pm_high = 0x01;             // set by the build
inline constexpr u8 load_randomized = 0x02;          // cleared by the decompressor, set on randomizing
inline constexpr u8 load_heap_limit_valid = 0x80;    // loader filled realmode_heap_limit
}  // namespace hdr

static_assert(hdr::entry_jump[0] == 0xEB &&
              0x200 + 2 + hdr::entry_jump[1] == image_header_end,
              "the entry jump skips the whole header");
static_assert(1u << hdr::min_align_log2 == hdr::load_alignment);

// File layout around the header.
inline constexpr u32 image_sector_size = 512;
inline constexpr u32 pm_part_file_offset = 0x5000;
inline constexpr u32 realmode_tail_signature = 0x5A5AAA55;
static_assert((hdr::realmode_sectors + 1) * image_sector_size == pm_part_file_offset);
