#pragma once
// The firmware memory map: the stub's copy, the exit from boot services, and the E820 table
// converted from the final map.
#include "image/efi-stub/efi.h"
#include "image/format/param_block.h"

// Installed as a configuration table for the kernel, so its layout is a wire format.
struct memory_map_snapshot {
  u64 memory_map_size;
  u64 descriptor_size;
  u32 descriptor_version;
  u32 pad;
  u64 map_key;
  u64 capacity_bytes;
  u8 descriptors[];
};
static_assert(__builtin_offsetof(memory_map_snapshot, memory_map_size) == 0x00);
static_assert(__builtin_offsetof(memory_map_snapshot, descriptor_size) == 0x08);
static_assert(__builtin_offsetof(memory_map_snapshot, descriptor_version) == 0x10);
static_assert(__builtin_offsetof(memory_map_snapshot, map_key) == 0x18);
static_assert(__builtin_offsetof(memory_map_snapshot, capacity_bytes) == 0x20);
static_assert(__builtin_offsetof(memory_map_snapshot, descriptors) == 0x28);

inline efi_memory_descriptor* snapshot_descriptor(memory_map_snapshot* m, u64 i) {
  return reinterpret_cast<efi_memory_descriptor*>(m->descriptors + i * m->descriptor_size);
}
inline u64 snapshot_count(const memory_map_snapshot* m) {
  return m->memory_map_size / m->descriptor_size;
}

using memory_map_callback = efi_status (*)(memory_map_snapshot* map, void* context);

struct exit_boot_context {
  boot_param_block* block;
  efi_system_info* info;
  // Set once ExitBootServices has been called: from then on only GetMemoryMap may be used,
  // whatever it answered.
  bool exit_attempted;
};

efi_status fetch_memory_map(memory_map_snapshot** out, bool install);
efi_status leave_boot_services(efi_handle image, exit_boot_context* context,
                               memory_map_callback callback);
efi_status record_memory_map_info(memory_map_snapshot* map, void* context);

struct e820_overflow {
  boot_data_record* record;  // null when the map fits e820_ranges
  u64 size;
};
efi_status exit_boot(efi_handle image, boot_param_block* block, e820_overflow* overflow,
                     bool* exit_attempted);
// False when the final map does not fit the table and the overflow record.
bool convert_to_e820(boot_param_block* block, const e820_overflow& overflow);

// The E820 type of one EFI descriptor, or 0 for a type that yields no entry.
u32 e820_type_of(u32 efi_type, u64 attribute);
