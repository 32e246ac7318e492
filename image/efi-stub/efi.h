#pragma once
// UEFI definitions the stub needs, written from the UEFI standard: status codes, memory types,
// GUIDs, the memory descriptor, and the member offsets of the firmware records in both widths.
#include "image/format/types.h"

using efi_status = u64;
using efi_handle = u64;

namespace efi {

inline constexpr u64 error_bit = 1ull << 63;
inline constexpr efi_status success = 0;
inline constexpr efi_status load_error = error_bit | 1;
inline constexpr efi_status invalid_parameter = error_bit | 2;
inline constexpr efi_status unsupported = error_bit | 3;
inline constexpr efi_status buffer_too_small = error_bit | 5;
inline constexpr efi_status out_of_resources = error_bit | 9;
inline constexpr efi_status not_found = error_bit | 14;

constexpr bool failed(efi_status s) { return s & error_bit; }

// Memory types.
inline constexpr u32 reserved_memory = 0;
inline constexpr u32 loader_code = 1;
inline constexpr u32 loader_data = 2;
inline constexpr u32 conventional_memory = 7;
inline constexpr u32 acpi_reclaim_memory = 9;
inline constexpr u32 persistent_memory = 14;

// AllocatePages allocation kinds.
inline constexpr u32 allocate_any_pages = 0;
inline constexpr u32 allocate_max_address = 1;
inline constexpr u32 allocate_address = 2;

// LocateHandle search kind.
inline constexpr u32 by_protocol = 2;

// Memory descriptor attributes.
inline constexpr u64 memory_more_reliable = 1ull << 16;
inline constexpr u64 memory_sp = 1ull << 18;
inline constexpr u64 memory_hot_pluggable = 1ull << 20;

inline constexpr u64 system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
inline constexpr u64 dxe_services_signature = 0x565245535f455844ull;  // "DXE_SERV"

inline constexpr u64 page_size = 4096;

}  // namespace efi

// A GUID as the firmware stores it, and as two little-endian u64 for comparing.
struct efi_guid {
  u32 data1;
  u16 data2, data3;
  u8 data4[8];
};
static_assert(sizeof(efi_guid) == 16);

namespace efi_guids {
inline constexpr efi_guid loaded_image = {0x5b1b31a1, 0x9562, 0x11d2,
                                          {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid dxe_services = {0x05ad34ba, 0x6f02, 0x4214,
                                          {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
inline constexpr efi_guid memory_attribute = {0xf4560cf6, 0x40ec, 0x4b4a,
                                              {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
inline constexpr efi_guid graphics_output = {0x9042a9de, 0x23dc, 0x4a38,
                                             {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid memmap_snapshot = {0x800f683f, 0xd08b, 0x423a,
                                             {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
}  // namespace efi_guids

// The memory descriptor; the firmware's descriptors may be larger and are stepped by the
// reported size.
struct efi_memory_descriptor {
  u32 type;
  u32 pad;
  u64 physical_start;
  u64 virtual_start;
  u64 number_of_pages;
  u64 attribute;
};
static_assert(__builtin_offsetof(efi_memory_descriptor, physical_start) == 0x08);
static_assert(__builtin_offsetof(efi_memory_descriptor, virtual_start) == 0x10);
static_assert(__builtin_offsetof(efi_memory_descriptor, number_of_pages) == 0x18);
static_assert(__builtin_offsetof(efi_memory_descriptor, attribute) == 0x20);
inline constexpr u64 efi_min_descriptor_size = sizeof(efi_memory_descriptor);
static_assert(efi_min_descriptor_size == 40);

// A member of a firmware record: its byte offset in the 64-bit and in the 32-bit layout.
struct efi_member {
  u16 off64, off32;
};

namespace efi_system_table {
inline constexpr efi_member signature = {0x00, 0x00};
inline constexpr efi_member revision = {0x08, 0x08};
inline constexpr efi_member firmware_vendor = {0x18, 0x18};
inline constexpr efi_member con_in = {0x30, 0x24};
inline constexpr efi_member con_out = {0x40, 0x2C};
inline constexpr efi_member runtime_services = {0x58, 0x38};
inline constexpr efi_member boot_services = {0x60, 0x3C};
inline constexpr efi_member number_of_table_entries = {0x68, 0x40};
inline constexpr efi_member configuration_table = {0x70, 0x44};
}  // namespace efi_system_table

namespace efi_boot_services {
inline constexpr efi_member allocate_pages = {0x28, 0x20};
inline constexpr efi_member free_pages = {0x30, 0x24};
inline constexpr efi_member get_memory_map = {0x38, 0x28};
inline constexpr efi_member allocate_pool = {0x40, 0x2C};
inline constexpr efi_member free_pool = {0x48, 0x30};
inline constexpr efi_member handle_protocol = {0x98, 0x58};
inline constexpr efi_member locate_handle = {0xB0, 0x64};
inline constexpr efi_member install_configuration_table = {0xC0, 0x6C};
inline constexpr efi_member exit = {0xD8, 0x78};
inline constexpr efi_member exit_boot_services = {0xE8, 0x80};
inline constexpr efi_member locate_protocol = {0x140, 0xAC};
}  // namespace efi_boot_services

namespace efi_loaded_image {
inline constexpr efi_member device_handle = {0x18, 0x0C};
inline constexpr efi_member load_options_size = {0x30, 0x18};
inline constexpr efi_member load_options = {0x38, 0x1C};
}  // namespace efi_loaded_image

namespace efi_text_output {
inline constexpr efi_member output_string = {0x08, 0x04};
}

// A configuration-table entry: the GUID, then the table's address.
inline constexpr u32 efi_config_entry_size64 = 24;
inline constexpr u32 efi_config_entry_size32 = 20;
