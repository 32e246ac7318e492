#pragma once
// UEFI configuration tables found through the efi_system_info of the boot parameter block,
// read in place by physical address; no firmware calls, so they work after boot services.
#include "image/format/types.h"

struct boot_param_block;

// A vendor GUID in the firmware's memory layout.
struct config_table_guid {
  u8 bytes[16];
};
static_assert(sizeof(config_table_guid) == 16);

// From the published UEFI values, stored as the firmware stores them.
inline constexpr config_table_guid acpi_20_table_guid = {
    {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
inline constexpr config_table_guid acpi_10_table_guid = {
    {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

enum : int { firmware_efi64 = 0, firmware_efi32 = 1, firmware_none = 2 };

// 0 for "EL64", 1 for "EL32", 2 for anything else.
int firmware_kind(const boot_param_block* block);
// The system table's address from its two halves (0 when both are 0).
u64 firmware_system_table(const boot_param_block* block);
// The configuration table's address and entry count. 0, or -22 for a null out pointer, no
// system table, or no EFI signature.
int firmware_config_tables(const boot_param_block* block, u64* table, u32* count);
// The VendorTable of the first entry with this GUID; 0 when there is none.
u64 vendor_table_by_guid(const boot_param_block* block, u64 table, u32 count, config_table_guid guid);
