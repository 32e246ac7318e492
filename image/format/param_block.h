#pragma once
// The boot parameter block: the 4096-byte page every boot path fills and hands to the kernel,
// and the records that live in it or hang off it. A wire format between loaders, the image
// and the kernel; every offset is asserted below.
#include "image/format/image_header.h"
#include "image/format/types.h"

struct [[gnu::packed]] display_info {
  u8 cursor_col;              // 0x00
  u8 cursor_row;              // 0x01
  u16 ext_mem_88h_kib;        // 0x02
  u16 display_page;           // 0x04
  u8 bios_video_mode;         // 0x06
  u8 text_cols;               // 0x07
  u8 display_flags;           // 0x08
  u8 reserved_09;             // 0x09
  u16 ega_info_bx;            // 0x0A
  u16 reserved_0c;            // 0x0C
  u8 text_rows;               // 0x0E
  u8 display_type;            // 0x0F
  u16 char_height;            // 0x10
  u16 x_resolution;           // 0x12
  u16 y_resolution;           // 0x14
  u16 bits_per_pixel;         // 0x16
  u32 phys_base_ptr_lo;       // 0x18
  u32 framebuffer_size;       // 0x1C
  u16 reserved_20;            // 0x20
  u16 reserved_22;            // 0x22
  u16 bytes_per_scanline;     // 0x24
  u8 red_mask_size;           // 0x26
  u8 red_field_position;      // 0x27
  u8 green_mask_size;         // 0x28
  u8 green_field_position;    // 0x29
  u8 blue_mask_size;          // 0x2A
  u8 blue_field_position;     // 0x2B
  u8 rsvd_mask_size;          // 0x2C
  u8 rsvd_field_position;     // 0x2D
  u16 vbe_pm_seg;             // 0x2E
  u16 vbe_pm_off;             // 0x30
  u16 number_of_image_pages;  // 0x32
  u16 vbe_mode_attributes;    // 0x34
  u32 framebuffer_caps;       // 0x36
  u32 phys_base_ptr_hi;       // 0x3A
  u8 reserved_3e[2];          // 0x3E
};

#define KI_AT(type, field, off) static_assert(__builtin_offsetof(type, field) == (off))
KI_AT(display_info, cursor_col, 0x00);
KI_AT(display_info, cursor_row, 0x01);
KI_AT(display_info, ext_mem_88h_kib, 0x02);
KI_AT(display_info, display_page, 0x04);
KI_AT(display_info, bios_video_mode, 0x06);
KI_AT(display_info, text_cols, 0x07);
KI_AT(display_info, display_flags, 0x08);
KI_AT(display_info, ega_info_bx, 0x0A);
KI_AT(display_info, reserved_0c, 0x0C);
KI_AT(display_info, text_rows, 0x0E);
KI_AT(display_info, display_type, 0x0F);
KI_AT(display_info, char_height, 0x10);
KI_AT(display_info, x_resolution, 0x12);
KI_AT(display_info, y_resolution, 0x14);
KI_AT(display_info, bits_per_pixel, 0x16);
KI_AT(display_info, phys_base_ptr_lo, 0x18);
KI_AT(display_info, framebuffer_size, 0x1C);
KI_AT(display_info, reserved_20, 0x20);
KI_AT(display_info, reserved_22, 0x22);
KI_AT(display_info, bytes_per_scanline, 0x24);
KI_AT(display_info, red_mask_size, 0x26);
KI_AT(display_info, red_field_position, 0x27);
KI_AT(display_info, green_mask_size, 0x28);
KI_AT(display_info, green_field_position, 0x29);
KI_AT(display_info, blue_mask_size, 0x2A);
KI_AT(display_info, blue_field_position, 0x2B);
KI_AT(display_info, rsvd_mask_size, 0x2C);
KI_AT(display_info, rsvd_field_position, 0x2D);
KI_AT(display_info, vbe_pm_seg, 0x2E);
KI_AT(display_info, vbe_pm_off, 0x30);
KI_AT(display_info, number_of_image_pages, 0x32);
KI_AT(display_info, vbe_mode_attributes, 0x34);
KI_AT(display_info, framebuffer_caps, 0x36);
KI_AT(display_info, phys_base_ptr_hi, 0x3A);
KI_AT(display_info, reserved_3e, 0x3E);
static_assert(sizeof(display_info) == 0x40);

namespace display {
inline constexpr u8 video_mode_mono_text = 7;  // monochrome text at 0xB0000
inline constexpr u8 flag_cursor_hidden = 0x01;
inline constexpr u8 type_none = 0;
inline constexpr u8 type_vga_text = 0x01;
inline constexpr u8 type_vbe_framebuffer = 0x23;
inline constexpr u8 type_efi_framebuffer = 0x70;
inline constexpr u32 caps_always = 0x01;       // set by the EFI stub
inline constexpr u32 caps_base_above_4g = 0x02;  // phys_base_ptr_hi is nonzero
}  // namespace display

struct [[gnu::packed]] efi_system_info {
  u32 fw_signature;  // four characters, "EL64" or "EL32"; anything else means no EFI
  u32 system_table_lo;
  u32 descriptor_size;
  u32 descriptor_version;
  u32 memory_map_lo;
  u32 memory_map_size;
  u32 system_table_hi;
  u32 memory_map_hi;
};
KI_AT(efi_system_info, fw_signature, 0x00);
KI_AT(efi_system_info, system_table_lo, 0x04);
KI_AT(efi_system_info, descriptor_size, 0x08);
KI_AT(efi_system_info, descriptor_version, 0x0C);
KI_AT(efi_system_info, memory_map_lo, 0x10);
KI_AT(efi_system_info, memory_map_size, 0x14);
KI_AT(efi_system_info, system_table_hi, 0x18);
KI_AT(efi_system_info, memory_map_hi, 0x1C);
static_assert(sizeof(efi_system_info) == 32);

inline constexpr u32 efi_signature_64 = 0x34364C45;  // "EL64" read as a little-endian u32
inline constexpr u32 efi_signature_32 = 0x32334C45;  // "EL32"

struct [[gnu::packed]] address_range_descriptor {
  u64 base_addr;
  u64 length;
  u32 type;
};
KI_AT(address_range_descriptor, base_addr, 0);
KI_AT(address_range_descriptor, length, 8);
KI_AT(address_range_descriptor, type, 16);
static_assert(sizeof(address_range_descriptor) == 20);

inline constexpr u32 AddressRangeMemory = 1;
inline constexpr u32 AddressRangeReserved = 2;
inline constexpr u32 AddressRangeACPI = 3;
inline constexpr u32 AddressRangeNVS = 4;
inline constexpr u32 AddressRangeUnusable = 5;
inline constexpr u32 AddressRangePersistentMemory = 7;
inline constexpr u32 AddressRangeSpecificPurpose = 0xEFFFFFFF;

struct [[gnu::packed]] edd_drive_record {
  u8 drive_number;
  u8 edd_version;
  u16 api_support_bits;
  u16 chs_max_cylinder;
  u8 chs_max_head;
  u8 chs_sectors_per_track;
  u8 drive_params[74];
};
KI_AT(edd_drive_record, drive_number, 0);
KI_AT(edd_drive_record, edd_version, 1);
KI_AT(edd_drive_record, api_support_bits, 2);
KI_AT(edd_drive_record, chs_max_cylinder, 4);
KI_AT(edd_drive_record, chs_max_head, 6);
KI_AT(edd_drive_record, chs_sectors_per_track, 7);
KI_AT(edd_drive_record, drive_params, 8);
static_assert(sizeof(edd_drive_record) == 82);

inline constexpr u32 e820_max_ranges = 128;
inline constexpr u32 edd_max_records = 6;
inline constexpr u32 mbr_signature_slots = 16;

struct [[gnu::packed]] boot_param_block {
  display_info display;                                  // 0x000
  u8 loader_area_040[20];                                // 0x040
  u8 unused_054[4];                                      // 0x054
  u8 loader_area_058[8];                                 // 0x058
  u32 bios_e980_result[4];                               // 0x060: EAX, EBX, ECX, EDX
  u64 rsdp_location;                                     // 0x070
  u8 unused_078[8];                                      // 0x078
  u8 loader_area_080[16];                                // 0x080
  u8 loader_area_090[16];                                // 0x090
  u8 loader_area_0a0[16];                                // 0x0A0
  u8 loader_area_0b0[16];                                // 0x0B0
  u32 initrd_addr_hi;                                    // 0x0C0
  u32 initrd_size_hi;                                    // 0x0C4
  u32 cmdline_addr_hi;                                   // 0x0C8
  u8 unused_0cc[112];                                    // 0x0CC
  u32 cc_blob_location;                                  // 0x13C
  u8 edid_block[128];                                    // 0x140
  struct efi_system_info efi_system_info;                // 0x1C0
  u32 mem_above_1m_kib;                                  // 0x1E0
  u32 self_locate_slot;                                  // 0x1E4
  u8 e820_range_count;                                   // 0x1E8
  u8 edd_record_count;                                   // 0x1E9
  u8 mbr_signature_count;                                // 0x1EA
  u8 keyboard_shift_state;                               // 0x1EB
  u8 secure_boot_state;                                  // 0x1EC
  u8 unused_1ed[2];                                      // 0x1ED
  u8 uncleared_marker;                                   // 0x1EF
  u8 unused_1f0;                                         // 0x1F0
  image_header header;                                   // 0x1F1
  u8 unused_26c[36];                                     // 0x26C
  u32 mbr_signatures[mbr_signature_slots];               // 0x290
  address_range_descriptor e820_ranges[e820_max_ranges];  // 0x2D0
  u8 unused_cd0[48];                                     // 0xCD0
  edd_drive_record edd_records[edd_max_records];         // 0xD00
  u8 unused_eec[276];                                    // 0xEEC
};
KI_AT(boot_param_block, display, 0x000);
KI_AT(boot_param_block, loader_area_040, 0x040);
KI_AT(boot_param_block, unused_054, 0x054);
KI_AT(boot_param_block, loader_area_058, 0x058);
KI_AT(boot_param_block, bios_e980_result, 0x060);
KI_AT(boot_param_block, rsdp_location, 0x070);
KI_AT(boot_param_block, unused_078, 0x078);
KI_AT(boot_param_block, loader_area_080, 0x080);
KI_AT(boot_param_block, loader_area_090, 0x090);
KI_AT(boot_param_block, loader_area_0a0, 0x0A0);
KI_AT(boot_param_block, loader_area_0b0, 0x0B0);
KI_AT(boot_param_block, initrd_addr_hi, 0x0C0);
KI_AT(boot_param_block, initrd_size_hi, 0x0C4);
KI_AT(boot_param_block, cmdline_addr_hi, 0x0C8);
KI_AT(boot_param_block, unused_0cc, 0x0CC);
KI_AT(boot_param_block, cc_blob_location, 0x13C);
KI_AT(boot_param_block, edid_block, 0x140);
KI_AT(boot_param_block, efi_system_info, 0x1C0);
KI_AT(boot_param_block, mem_above_1m_kib, 0x1E0);
KI_AT(boot_param_block, self_locate_slot, 0x1E4);
KI_AT(boot_param_block, e820_range_count, 0x1E8);
KI_AT(boot_param_block, edd_record_count, 0x1E9);
KI_AT(boot_param_block, mbr_signature_count, 0x1EA);
KI_AT(boot_param_block, keyboard_shift_state, 0x1EB);
KI_AT(boot_param_block, secure_boot_state, 0x1EC);
KI_AT(boot_param_block, unused_1ed, 0x1ED);
KI_AT(boot_param_block, uncleared_marker, 0x1EF);
KI_AT(boot_param_block, unused_1f0, 0x1F0);
KI_AT(boot_param_block, header, image_header_offset);
KI_AT(boot_param_block, unused_26c, 0x26C);
KI_AT(boot_param_block, mbr_signatures, 0x290);
KI_AT(boot_param_block, e820_ranges, 0x2D0);
KI_AT(boot_param_block, unused_cd0, 0xCD0);
KI_AT(boot_param_block, edd_records, 0xD00);
KI_AT(boot_param_block, unused_eec, 0xEEC);
static_assert(sizeof(boot_param_block) == 4096);
static_assert(__builtin_offsetof(boot_param_block, header) +
                  __builtin_offsetof(image_header, boot_data_head) == 0x250);

namespace secure_boot {
inline constexpr u8 unset = 0;
inline constexpr u8 indeterminate = 1;
inline constexpr u8 disabled = 2;
inline constexpr u8 enabled = 3;
}  // namespace secure_boot

// Chain of records in physical memory, headed by header.boot_data_head (0 = none).
struct [[gnu::packed]] boot_data_record {
  u64 next_addr;  // 0 ends the chain
  u32 record_type;
  u32 payload_len;
  u8 payload[];
};
KI_AT(boot_data_record, next_addr, 0x00);
KI_AT(boot_data_record, record_type, 0x08);
KI_AT(boot_data_record, payload_len, 0x0C);
KI_AT(boot_data_record, payload, 0x10);
static_assert(sizeof(boot_data_record) == 16);

inline constexpr u32 bd_e820_overflow = 1;
inline constexpr u32 bd_pci_rom = 3;
inline constexpr u32 bd_efi_tables = 4;
inline constexpr u32 bd_device_properties = 5;
inline constexpr u32 bd_cc_blob = 7;
inline constexpr u32 bd_indirect = 0x80000000;
inline constexpr u32 bd_max_loader_type = 0x80000009;  // announced to loaders
inline constexpr u32 bd_efi_tables_config_offset = 16;  // u64 address of the 64-bit config table

struct [[gnu::packed]] indirect_payload {
  u32 inner_type;
  u32 reserved;
  u64 target_len;
  u64 target_addr;
};
KI_AT(indirect_payload, inner_type, 0);
KI_AT(indirect_payload, reserved, 4);
KI_AT(indirect_payload, target_len, 8);
KI_AT(indirect_payload, target_addr, 16);
static_assert(sizeof(indirect_payload) == 24);

// An indirect record marks its target as occupied only when it does not describe another
// indirect record.
inline bool indirect_target_occupied(const boot_data_record& rec, const indirect_payload& p) {
  return rec.record_type == bd_indirect && p.inner_type != bd_indirect;
}

struct boot_param_keep_range {
  u32 offset;
  u32 length;
};

// Ranges of the block that the sanitise rule preserves, in their stored order.
inline constexpr boot_param_keep_range boot_param_keep_list[20] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x8},   {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10},  {0x0A0, 0x10}, {0x0B0, 0x10},  {0x1C0, 0x20},  {0x1E0, 0x4},
    {0x1E4, 0x4},   {0x1E8, 0x1},  {0x1E9, 0x1},   {0x1EA, 0x1},   {0x290, 0x40},
    {0x1EC, 0x1},   {0x1F1, 0x7B}, {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 0x4},
};

// Clears every byte of a block its loader left uncleared, except the preserved ranges.
// Nothing happens when uncleared_marker is 0. scratch is any 4096-byte page.
inline void sanitise_param_block(boot_param_block* block, boot_param_block* scratch) {
  if (!block->uncleared_marker) return;
  auto* src = reinterpret_cast<u8*>(block);
  auto* tmp = reinterpret_cast<u8*>(scratch);
  for (u32 i = 0; i < sizeof(boot_param_block); i++) tmp[i] = 0;
  for (const auto& keep : boot_param_keep_list)
    for (u32 i = keep.offset; i < keep.offset + keep.length; i++) tmp[i] = src[i];
  for (u32 i = 0; i < sizeof(boot_param_block); i++) src[i] = tmp[i];
}

#undef KI_AT

extern "C" {
// The block the decompressor and the EFI stub work on; set by decompressor_main and
// efi_stub_entry.
extern boot_param_block* param_block_ptr;
}
