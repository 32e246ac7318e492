#pragma once
// The one place where 64-bit and 32-bit firmware differ: reading firmware records and calling
// firmware services. Every other part of the stub calls these wrappers.
#include "image/efi-stub/efi.h"

extern "C" {
// 1: 64-bit firmware or a 64-bit entry; 0: 32-bit firmware, cleared by the 32-bit entries.
extern u8 native_firmware_flag;
extern u64 stub_system_table;

// Calls a 32-bit firmware function with eight 32-bit stack slots; the status comes back in
// the 64-bit form.
efi_status firmware_call32(u32 function, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6,
                           u64 a7);

[[noreturn]] void firmware_exit(efi_handle image, efi_status status);
}

// A 32-bit status with the error bit moved to bit 63.
constexpr efi_status status_from32(u32 s) {
  return (u64{s} & 0x7FFFFFFF) | (u64{s >> 31} << 63);
}
// The 32-bit form of a status: the error bit becomes bit 31.
constexpr u32 status_to32(efi_status s) { return static_cast<u32>(s) | static_cast<u32>(s >> 32); }

// A pointer-sized member of a firmware record, in the layout of the firmware at hand.
u64 fw_read_ptr(u64 record, efi_member m);
u32 fw_read_u32(u64 record, efi_member m);
u64 fw_read_u64(u64 record, efi_member m);
u64 fw_boot_services();

// Boot services. Out-parameters the firmware writes as UINTN or pointers are u64 here; in
// mixed mode their upper halves are cleared before the call.
efi_status efi_allocate_pages(u32 kind, u32 memory_type, u64 pages, u64* address);
efi_status efi_free_pages(u64 address, u64 pages);
efi_status efi_get_memory_map(u64* size, void* map, u64* key, u64* descriptor_size,
                              u32* descriptor_version);
efi_status efi_allocate_pool(u32 memory_type, u64 size, void** buffer);
efi_status efi_free_pool(void* buffer);
efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, u64* interface);
efi_status efi_locate_handle(u32 search, const efi_guid* protocol, u64* size, void* buffer);
efi_status efi_install_configuration_table(const efi_guid* guid, void* table);
efi_status efi_exit_boot_services(efi_handle image, u64 map_key);
efi_status efi_locate_protocol(const efi_guid* protocol, u64* interface);
efi_status efi_exit(efi_handle image, efi_status status);
// OutputString of the system table's ConOut; the status is the caller's to ignore.
efi_status efi_output_string(const u16* text);
