/*
 * Lets one build of the stub work with firmware tables of either pointer width. Each firmware
 * record is described once as a template in efi_layout, and the offsets the stub uses are written
 * out again as efi_member pairs. The EFI_MEMBER_LAYOUT checks compare the two at compile time, so
 * a new member needs a place in the layout, a pair and a check. Everything here is a type, a
 * constant or a constexpr function, so there is no state and no order of calls to keep.
 */
#pragma once
// UEFI definitions the stub needs, written from the UEFI standard: status codes, memory types,
// GUIDs, the memory descriptor, and the member offsets of the firmware records in both widths.
#include "image/format/types.h"

using efi_status = u64;
using efi_handle = u64;

namespace efi {

// UEFI puts the error flag in the top bit of a UINTN, and these codes use bit 63. A status from
// 32-bit firmware carries the flag in bit 31, so it matches them only after the flag is moved up:
// 0x80000005 becomes 0x8000000000000005.
inline constexpr u64 error_bit = 1ull << 63;
inline constexpr efi_status success = 0;
inline constexpr efi_status load_error = error_bit | 1;
inline constexpr efi_status invalid_parameter = error_bit | 2;
inline constexpr efi_status unsupported = error_bit | 3;
inline constexpr efi_status bad_buffer_size = error_bit | 4;
// For calls such as GetMemoryMap and GetVariable this is the normal answer to a size query, with
// the needed size written back. failed() is true for it all the same, so test for it first.
inline constexpr efi_status buffer_too_small = error_bit | 5;
inline constexpr efi_status not_ready = error_bit | 6;
inline constexpr efi_status device_error = error_bit | 7;
inline constexpr efi_status write_protected = error_bit | 8;
inline constexpr efi_status out_of_resources = error_bit | 9;
inline constexpr efi_status volume_corrupted = error_bit | 10;
inline constexpr efi_status no_media = error_bit | 12;
inline constexpr efi_status not_found = error_bit | 14;
inline constexpr efi_status access_denied = error_bit | 15;
inline constexpr efi_status timeout = error_bit | 18;
inline constexpr efi_status aborted = error_bit | 21;
inline constexpr efi_status security_violation = error_bit | 26;

// The masked value is turned into a bool, so bit 63 is not lost by narrowing. UEFI warnings are
// non-zero codes without that bit and do not count as failures: failed(2) is false. Compare with
// success where a warning must not pass.
constexpr bool failed(efi_status s) { return s & error_bit; }

// Memory types.
inline constexpr u32 reserved_memory = 0;
inline constexpr u32 loader_code = 1;
inline constexpr u32 loader_data = 2;
// This is the type for free RAM. Memory of the two loader types belongs to the running image until
// boot services end, after which the operating system may reuse it.
inline constexpr u32 conventional_memory = 7;
inline constexpr u32 acpi_reclaim_memory = 9;
inline constexpr u32 persistent_memory = 14;

// AllocatePages allocation kinds.
inline constexpr u32 allocate_any_pages = 0;
// AllocatePages takes its address argument both ways. With this kind the caller puts the highest
// acceptable address there; with allocate_address it puts the exact one wanted. The call
// overwrites it with the address it allocated, so it must be set again before a retry.
inline constexpr u32 allocate_max_address = 1;
inline constexpr u32 allocate_address = 2;

// LocateHandle search kinds.
inline constexpr u32 all_handles = 0;
// This search needs a protocol GUID as well, whereas all_handles ignores it.
inline constexpr u32 by_protocol = 2;

// Events and timers.
inline constexpr u32 evt_timer = 0x80000000;
// The notify function of such an event runs when someone waits on the event or checks it, not when
// it is signalled. Event types are bit flags, so this is a different bit from evt_timer.
inline constexpr u32 evt_notify_wait = 0x100;
inline constexpr u64 tpl_callback = 8;
// Higher levels interrupt lower ones: a notify function at this level can run while one at
// tpl_callback is in progress, but not the other way round.
inline constexpr u64 tpl_notify = 16;
inline constexpr u32 timer_cancel = 0;
// SetTimer counts in units of 100 ns, so one second is 10,000,000. A periodic timer fires again
// after each interval, a relative one fires once.
inline constexpr u32 timer_periodic = 1;
inline constexpr u32 timer_relative = 2;

// Variable attributes.
inline constexpr u32 variable_non_volatile = 1;
inline constexpr u32 variable_bootservice_access = 2;
// The standard requires variable_bootservice_access whenever this bit is set. A variable that
// survives a reset and is visible to the running system therefore has 1 | 2 | 4 = 7.
inline constexpr u32 variable_runtime_access = 4;

// Memory descriptor attributes.
inline constexpr u64 memory_uc = 1ull << 0;
inline constexpr u64 memory_wc = 1ull << 1;
inline constexpr u64 memory_wt = 1ull << 2;
inline constexpr u64 memory_wb = 1ull << 3;
// The protection bits are this one, memory_xp and memory_ro, together 0x2000 + 0x4000 + 0x20000 =
// 0x26000. They forbid something when set: reads, execution and writes respectively.
inline constexpr u64 memory_rp = 1ull << 13;
inline constexpr u64 memory_xp = 1ull << 14;
inline constexpr u64 memory_more_reliable = 1ull << 16;
inline constexpr u64 memory_ro = 1ull << 17;
// Marks memory the firmware wants kept for a particular use. Its descriptor can still have the
// conventional type, so the type alone does not reveal it.
inline constexpr u64 memory_sp = 1ull << 18;
inline constexpr u64 memory_hot_pluggable = 1ull << 20;

// Memory holds the low byte first, so 0x49, 0x42, 0x49, 0x20 read as "IBI " and the text appears
// reversed in the number.
inline constexpr u64 system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
inline constexpr u64 dxe_services_signature = 0x565245535f455844ull;  // "DXE_SERV"

// UEFI counts pages of this size whatever page size the processor uses; a descriptor with 3 pages
// covers 12288 bytes.
inline constexpr u64 page_size = 4096;

}  // namespace efi

// A GUID as the firmware stores it, and as two little-endian u64 for comparing.
struct efi_guid {
  // The first three members are little-endian numbers and data4 is plain bytes in order. The
  // device_properties GUID is thus stored as fe 12 bd 91 c3 f6 fb 44 a5 b7 and so on, and its
  // first half reads as the u64 0x44fbf6c391bd12fe.
  u32 data1;
  u16 data2, data3;
  u8 data4[8];
};
// Comparing as two u64 relies on there being no padding. The type itself is aligned to 4 bytes
// only.
static_assert(sizeof(efi_guid) == 16);

namespace efi_guids {
// These GUIDs serve different ends. Many name protocols, such as this one; dxe_services and
// tcg2_final_events_table tag configuration tables; global_variable is a namespace for variables.
// No check in this header covers their digits, so a typo would show only as something not found.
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
inline constexpr efi_guid load_file2 = {0x4006c0c1, 0xfcb3, 0x403e,
                                        {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
inline constexpr efi_guid simple_file_system = {0x964e5b22, 0x6459, 0x11d2,
                                                {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Not a protocol: it is passed to a file's get_info to choose the kind of information. It differs
// from device_path in a single digit of the first number.
inline constexpr efi_guid file_info = {0x09576e92, 0x6d3f, 0x11d2,
                                       {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid device_path = {0x09576e91, 0x6d3f, 0x11d2,
                                         {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid rng = {0x3152bca5, 0xeade, 0x433d,
                                 {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Passed to get_rng to ask for raw entropy instead of the output of a generator; rng above is the
// protocol itself.
inline constexpr efi_guid rng_algorithm_raw = {0xe43176d7, 0xb6e8, 0x4827,
                                               {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr efi_guid tcg2 = {0x607f766c, 0x7455, 0x42be,
                                  {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid tcg2_final_events_table = {0x1e2ed096, 0x30e2, 0x4254,
                                                     {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid pci_io = {0x4cf5b200, 0x68b8, 0x4ca5,
                                    {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
inline constexpr efi_guid uga_draw = {0x982c298b, 0xf4fa, 0x41cb,
                                      {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
inline constexpr efi_guid console_out_device = {0xd3b36f2c, 0xd551, 0x11d4,
                                                {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid device_properties = {0x91bd12fe, 0xf6c3, 0x44fb,
                                               {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid global_variable = {0x8be4df61, 0x93ca, 0x11d2,
                                             {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
inline constexpr efi_guid mok_variable = {0x605dab50, 0xe046, 0x4300,
                                                {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
inline constexpr efi_guid memory_only_reset_control = {0xe20939be, 0x32d4, 0x41be,
                                                       {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};
// This is the vendor GUID inside a device path, not a protocol. A boot loader puts LoadFile2 on a
// handle with that path to offer the initrd.
inline constexpr efi_guid initrd_media = {0x5568e427, 0x68fc, 0x4f3d,
                                          {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
inline constexpr efi_guid seed_table = {0x1ce1e5bc, 0x7ceb, 0x42f2,
                                        {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
inline constexpr efi_guid tpm_log_table = {0xb7799cb0, 0xeca2, 0x4943,
                                           {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
}  // namespace efi_guids

// The memory descriptor; the firmware's descriptors may be larger and are stepped by the
// reported size.
struct efi_memory_descriptor {
  u32 type;
  // Makes the alignment gap before the 64-bit address explicit, so physical_start is at 0x08 in
  // both widths.
  u32 pad;
  u64 physical_start;
  u64 virtual_start;
  // Counted in efi::page_size units. A region at 0x100000 with 16 pages ends just before 0x110000.
  u64 number_of_pages;
  u64 attribute;
};
static_assert(__builtin_offsetof(efi_memory_descriptor, physical_start) == 0x08);
static_assert(__builtin_offsetof(efi_memory_descriptor, virtual_start) == 0x10);
static_assert(__builtin_offsetof(efi_memory_descriptor, number_of_pages) == 0x18);
static_assert(__builtin_offsetof(efi_memory_descriptor, attribute) == 0x20);
// The least a reported descriptor size can be and still hold these members. If firmware reports
// 48, entry 2 is at byte 96, whereas indexing an array of this struct would look at byte 80.
inline constexpr u64 efi_min_descriptor_size = sizeof(efi_memory_descriptor);
static_assert(efi_min_descriptor_size == 40);


// A member of a firmware record: its byte offset in the 64-bit and in the 32-bit layout.
struct efi_member {
  // Add the half for the firmware's width to the record's base address. The width of the read must
  // match too: a pointer member is 8 bytes in one layout and 4 in the other. The largest offset
  // below is 0x140, well within a u16.
  u16 off64, off32;
};

// The records as the UEFI standard lays them out, once per width: P is the width of a pointer,
// a handle and a UINTN (u64 or u32); UINT64 members stay u64 with 8-byte alignment in both,
// as the host compiler lays them out too. The member offsets below are written out and tied to
// these layouts, so a typo in either fails the build.
namespace efi_layout {

// It takes 8 + 4 * 4 = 24 bytes in both widths, so the first member after it is at 0x18 in either
// layout.
struct table_header {
  u64 signature;
  u32 revision, header_size, crc32, reserved;
};

template <typename P>
struct system_table {
  table_header hdr;
  P firmware_vendor;
  // In the 64-bit layout four bytes of padding follow this member, so con_in is at 0x30. The
  // 32-bit layout has no gap there and con_in is at 0x24.
  u32 firmware_revision;
  P console_in_handle, con_in, console_out_handle, con_out, standard_error_handle, std_err;
  P runtime_services, boot_services, number_of_table_entries, configuration_table;
};

template <typename P>
struct boot_services {
  // After the header come pointer-sized slots only, so slot n is at 0x18 + n * width.
  // allocate_pool is slot 5: 0x18 + 40 = 0x40, or 0x18 + 20 = 0x2C. Slots the stub does not use
  // must stay, or all later ones would move.
  table_header hdr;
  P raise_tpl, restore_tpl;
  P allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool;
  P create_event, set_timer, wait_for_event, signal_event, close_event, check_event;
  P install_protocol_interface, reinstall_protocol_interface, uninstall_protocol_interface;
  // The reserved slot holds no service but takes up space; without it locate_handle would come out
  // at 0xA8 instead of 0xB0.
  P handle_protocol, reserved, register_protocol_notify, locate_handle, locate_device_path;
  P install_configuration_table;
  P load_image, start_image, exit, unload_image, exit_boot_services;
  P get_next_monotonic_count, stall, set_watchdog_timer;
  P connect_controller, disconnect_controller;
  P open_protocol, close_protocol, open_protocol_information;
  P protocols_per_handle, locate_handle_buffer, locate_protocol;
  P install_multiple_protocol_interfaces, uninstall_multiple_protocol_interfaces;
  P calculate_crc32, copy_mem, set_mem, create_event_ex;
};

template <typename P>
struct runtime_services {
  // Unlike the boot services, this table stays usable after ExitBootServices.
  table_header hdr;
  P get_time, set_time, get_wakeup_time, set_wakeup_time;
  P set_virtual_address_map, convert_pointer;
  P get_variable, get_next_variable_name, set_variable;
  P get_next_high_monotonic_count, reset_system;
  P update_capsule, query_capsule_capabilities, query_variable_info;
};

template <typename P>
struct config_entry {
  // Bytes instead of efi_guid, which gives the same size. The alignment of an entry then comes
  // from the pointer alone: 16 + 8 = 24 bytes, or 16 + 4 = 20.
  u8 guid[16];
  P table;
};

template <typename P>
struct loaded_image {
  u32 revision;
  P parent_handle, system_table, device_handle, file_path, reserved;
  u32 load_options_size;
  P load_options, image_base;
  // Stays 64 bits wide in 32-bit firmware. image_base ends at 0x24 there, so four bytes of padding
  // put this member at 0x28.
  u64 image_size;
  u32 image_code_type, image_data_type;
  P unload;
};

template <typename P>
struct text_output {
  P reset, output_string, test_string, query_mode, set_mode, set_attribute, clear_screen;
  P set_cursor_position, enable_cursor, mode;
};

template <typename P>
struct text_input {
  // wait_for_key is an event, not a function: it is handed to wait_for_event or check_event, and
  // read_key_stroke then fetches the key.
  P reset, read_key_stroke, wait_for_key;
};

template <typename P>
struct load_file2 {
  P load_file;
};

template <typename P>
struct simple_file_system {
  u64 revision;
  P open_volume;
};

template <typename P>
struct file {
  u64 revision;
  P open, close, delete_file, read, write, get_position, set_position, get_info, set_info, flush;
};

template <typename P>
struct rng {
  P get_info, get_rng;
};

template <typename P>
struct gop {
  // mode here points to a gop_mode, whose info points to a gop_mode_info, so reaching the
  // resolution takes two pointer reads in the firmware's width.
  P query_mode, set_mode, blt, mode;
};

template <typename P>
struct gop_mode {
  u32 max_mode, mode;
  P info, size_of_info;
  // A physical address of 64 bits even in 32-bit firmware, so read all eight bytes in both widths.
  u64 frame_buffer_base;
  P frame_buffer_size;
};

// The same in both widths: every member is a u32.
struct gop_mode_info {
  u32 version, horizontal_resolution, vertical_resolution, pixel_format;
  // pixels_per_scan_line can exceed horizontal_resolution, so rows must be stepped by it. The
  // masks have meaning only when pixel_format says the layout is given by bit masks.
  u32 red_mask, green_mask, blue_mask, reserved_mask, pixels_per_scan_line;
};

template <typename P>
struct memory_attribute {
  P get_memory_attributes, set_memory_attributes, clear_memory_attributes;
};

template <typename P>
struct dxe_services {
  table_header hdr;
  P add_memory_space, allocate_memory_space, free_memory_space, remove_memory_space;
  P get_memory_space_descriptor, set_memory_space_attributes, get_memory_space_map;
};

template <typename P>
struct gcd_memory_descriptor {
  // Four u64 come first, so the members up to gcd_memory_type have the same offsets in both
  // widths; only the handles after it move.
  u64 base_address, length, capabilities, attributes;
  u32 gcd_memory_type;
  P image_handle, device_handle;
};

template <typename P>
struct tcg2 {
  P get_capability, get_event_log, hash_log_extend_event, submit_command;
  P get_active_pcr_banks, set_active_pcr_banks, get_result_of_set_active_pcr_banks;
};

template <typename P>
struct pci_io_access {
  // Embedded by value three times in pci_io, so each use takes two pointer slots.
  P read, write;
};

template <typename P>
struct pci_io {
  P poll_mem, poll_io;
  // Two poll slots and then three pairs make pci.read slot 6: 6 * 8 = 0x30 or 6 * 4 = 0x18. The
  // pair named pci reaches configuration space, mem and io the device's BARs.
  pci_io_access<P> mem, io, pci;
  P copy_mem, map, unmap, allocate_buffer, free_buffer, flush, get_location, attributes;
  P get_bar_attributes, set_bar_attributes;
  u64 rom_size;
  P rom_image;
};

template <typename P>
struct uga_draw {
  P get_mode, set_mode, blt;
};

template <typename P>
struct device_properties {
  // version is a number stored in the record, not a function pointer. In the 32-bit layout it is
  // four bytes long, and an eight-byte read would take in get_property as well.
  P version, get_property, set_property, remove_property, get_all;
};

}  // namespace efi_layout

// Ties a member's two offsets to the two layouts of its record.
#define EFI_MEMBER_LAYOUT(record, ns, member, path)                                               \
  static_assert(__builtin_offsetof(efi_layout::record<u64>, path) == ns::member.off64, #member); \
  static_assert(__builtin_offsetof(efi_layout::record<u32>, path) == ns::member.off32, #member)

namespace efi_system_table {
inline constexpr efi_member signature = {0x00, 0x00};
inline constexpr efi_member revision = {0x08, 0x08};
// Points to UTF-16 text that ends in a zero unit, so a comparison has to include the terminator to
// tell "Apple" from "Apple Inc.".
inline constexpr efi_member firmware_vendor = {0x18, 0x18};
inline constexpr efi_member con_in = {0x30, 0x24};
inline constexpr efi_member con_out = {0x40, 0x2C};
inline constexpr efi_member runtime_services = {0x58, 0x38};
inline constexpr efi_member boot_services = {0x60, 0x3C};
inline constexpr efi_member number_of_table_entries = {0x68, 0x40};
inline constexpr efi_member configuration_table = {0x70, 0x44};
}  // namespace efi_system_table
// The path differs from the member name where the value is nested, as in the header here; offsetof
// follows it into the inner struct.
EFI_MEMBER_LAYOUT(system_table, efi_system_table, signature, hdr.signature);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, revision, hdr.revision);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, firmware_vendor, firmware_vendor);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, con_in, con_in);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, con_out, con_out);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, runtime_services, runtime_services);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, boot_services, boot_services);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, number_of_table_entries, number_of_table_entries);
EFI_MEMBER_LAYOUT(system_table, efi_system_table, configuration_table, configuration_table);

namespace efi_boot_services {
inline constexpr efi_member allocate_pages = {0x28, 0x20};
inline constexpr efi_member free_pages = {0x30, 0x24};
// Also returns the map key and the descriptor size. An allocation made to hold the map can itself
// add descriptors, so a buffer of exactly the reported size may be too small on the next call.
inline constexpr efi_member get_memory_map = {0x38, 0x28};
inline constexpr efi_member allocate_pool = {0x40, 0x2C};
inline constexpr efi_member free_pool = {0x48, 0x30};
inline constexpr efi_member create_event = {0x50, 0x34};
inline constexpr efi_member set_timer = {0x58, 0x38};
inline constexpr efi_member wait_for_event = {0x60, 0x3C};
inline constexpr efi_member signal_event = {0x68, 0x40};
inline constexpr efi_member close_event = {0x70, 0x44};
inline constexpr efi_member check_event = {0x78, 0x48};
inline constexpr efi_member handle_protocol = {0x98, 0x58};
inline constexpr efi_member locate_handle = {0xB0, 0x64};
inline constexpr efi_member locate_device_path = {0xB8, 0x68};
inline constexpr efi_member install_configuration_table = {0xC0, 0x6C};
inline constexpr efi_member exit = {0xD8, 0x78};
// Takes the key of the latest memory map. If the map has changed since, the call fails with
// invalid_parameter and the map must be fetched again before another try.
inline constexpr efi_member exit_boot_services = {0xE8, 0x80};
inline constexpr efi_member stall = {0xF8, 0x88};
inline constexpr efi_member disconnect_controller = {0x110, 0x94};
// Slot 37, at 0x18 + 296 or 0x18 + 148. It returns the first matching interface without naming its
// handle, which suits protocols with a single instance.
inline constexpr efi_member locate_protocol = {0x140, 0xAC};
}  // namespace efi_boot_services
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, allocate_pages, allocate_pages);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, free_pages, free_pages);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, get_memory_map, get_memory_map);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, allocate_pool, allocate_pool);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, free_pool, free_pool);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, create_event, create_event);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, set_timer, set_timer);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, wait_for_event, wait_for_event);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, signal_event, signal_event);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, close_event, close_event);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, check_event, check_event);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, handle_protocol, handle_protocol);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, locate_handle, locate_handle);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, locate_device_path, locate_device_path);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, install_configuration_table,
                  install_configuration_table);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, exit, exit);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, exit_boot_services, exit_boot_services);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, stall, stall);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, disconnect_controller, disconnect_controller);
EFI_MEMBER_LAYOUT(boot_services, efi_boot_services, locate_protocol, locate_protocol);

namespace efi_runtime_services {
inline constexpr efi_member get_variable = {0x48, 0x30};
// A data size of zero deletes the variable, unless the call is an append or an authenticated
// write.
inline constexpr efi_member set_variable = {0x58, 0x38};
}  // namespace efi_runtime_services
EFI_MEMBER_LAYOUT(runtime_services, efi_runtime_services, get_variable, get_variable);
EFI_MEMBER_LAYOUT(runtime_services, efi_runtime_services, set_variable, set_variable);

// A configuration-table entry: the GUID, then the table's address.
namespace efi_config_entry {
inline constexpr efi_member guid = {0x00, 0x00};
inline constexpr efi_member table = {0x10, 0x10};
}  // namespace efi_config_entry
EFI_MEMBER_LAYOUT(config_entry, efi_config_entry, guid, guid);
EFI_MEMBER_LAYOUT(config_entry, efi_config_entry, table, table);
// The steps for walking the configuration table. Entry 3 begins at byte 72 in 64-bit firmware and
// at byte 60 in 32-bit firmware, though the table pointer is at 0x10 within an entry in both.
inline constexpr u32 efi_config_entry_size64 = 24;
inline constexpr u32 efi_config_entry_size32 = 20;
static_assert(sizeof(efi_layout::config_entry<u64>) == efi_config_entry_size64);
static_assert(sizeof(efi_layout::config_entry<u32>) == efi_config_entry_size32);

namespace efi_loaded_image {
inline constexpr efi_member system_table = {0x10, 0x08};
inline constexpr efi_member device_handle = {0x18, 0x0C};
inline constexpr efi_member file_path = {0x20, 0x10};
// A count of bytes, not of characters: the UTF-16 text "quiet" with its terminator takes 12.
inline constexpr efi_member load_options_size = {0x30, 0x18};
inline constexpr efi_member load_options = {0x38, 0x1C};
inline constexpr efi_member image_base = {0x40, 0x20};
inline constexpr efi_member image_size = {0x48, 0x28};
}  // namespace efi_loaded_image
EFI_MEMBER_LAYOUT(loaded_image, efi_loaded_image, system_table, system_table);
EFI_MEMBER_LAYOUT(loaded_image, efi_loaded_image, device_handle, device_handle);
EFI_MEMBER_LAYOUT(loaded_image, efi_loaded_image, file_path, file_path);
EFI_MEMBER_LAYOUT(loaded_image, efi_loaded_image, load_options_size, load_options_size);
EFI_MEMBER_LAYOUT(loaded_image, efi_loaded_image, load_options, load_options);
EFI_MEMBER_LAYOUT(loaded_image, efi_loaded_image, image_base, image_base);
EFI_MEMBER_LAYOUT(loaded_image, efi_loaded_image, image_size, image_size);

namespace efi_text_output {
inline constexpr efi_member reset = {0x00, 0x00};
inline constexpr efi_member output_string = {0x08, 0x04};
inline constexpr efi_member set_attribute = {0x28, 0x14};
inline constexpr efi_member clear_screen = {0x30, 0x18};
inline constexpr efi_member set_cursor_position = {0x38, 0x1C};
inline constexpr efi_member enable_cursor = {0x40, 0x20};
// A pointer to a data record with the cursor and attribute state, whereas the members before it
// are functions.
inline constexpr efi_member mode = {0x48, 0x24};
}  // namespace efi_text_output
EFI_MEMBER_LAYOUT(text_output, efi_text_output, reset, reset);
EFI_MEMBER_LAYOUT(text_output, efi_text_output, output_string, output_string);
EFI_MEMBER_LAYOUT(text_output, efi_text_output, set_attribute, set_attribute);
EFI_MEMBER_LAYOUT(text_output, efi_text_output, clear_screen, clear_screen);
EFI_MEMBER_LAYOUT(text_output, efi_text_output, set_cursor_position, set_cursor_position);
EFI_MEMBER_LAYOUT(text_output, efi_text_output, enable_cursor, enable_cursor);
EFI_MEMBER_LAYOUT(text_output, efi_text_output, mode, mode);

namespace efi_text_input {
inline constexpr efi_member reset = {0x00, 0x00};
inline constexpr efi_member read_key_stroke = {0x08, 0x04};
inline constexpr efi_member wait_for_key = {0x10, 0x08};
}  // namespace efi_text_input
EFI_MEMBER_LAYOUT(text_input, efi_text_input, reset, reset);
EFI_MEMBER_LAYOUT(text_input, efi_text_input, read_key_stroke, read_key_stroke);
EFI_MEMBER_LAYOUT(text_input, efi_text_input, wait_for_key, wait_for_key);

namespace efi_load_file2 {
inline constexpr efi_member load_file = {0x00, 0x00};
}
EFI_MEMBER_LAYOUT(load_file2, efi_load_file2, load_file, load_file);

namespace efi_simple_file_system {
inline constexpr efi_member open_volume = {0x08, 0x08};
}
EFI_MEMBER_LAYOUT(simple_file_system, efi_simple_file_system, open_volume, open_volume);

namespace efi_file {
inline constexpr efi_member open = {0x08, 0x08};
inline constexpr efi_member close = {0x10, 0x0C};
// The size argument goes both ways. A read that meets the end of the file succeeds and writes back
// the smaller count, so success alone does not mean the buffer was filled.
inline constexpr efi_member read = {0x20, 0x14};
inline constexpr efi_member get_position = {0x30, 0x1C};
// The position is a u64 in both widths. All bits set means the end of the file, and get_position
// then returns the file's size.
inline constexpr efi_member set_position = {0x38, 0x20};
inline constexpr efi_member get_info = {0x40, 0x24};
}  // namespace efi_file
EFI_MEMBER_LAYOUT(file, efi_file, open, open);
EFI_MEMBER_LAYOUT(file, efi_file, close, close);
EFI_MEMBER_LAYOUT(file, efi_file, read, read);
EFI_MEMBER_LAYOUT(file, efi_file, get_position, get_position);
EFI_MEMBER_LAYOUT(file, efi_file, set_position, set_position);
EFI_MEMBER_LAYOUT(file, efi_file, get_info, get_info);

namespace efi_rng {
inline constexpr efi_member get_info = {0x00, 0x00};
inline constexpr efi_member get_rng = {0x08, 0x04};
}  // namespace efi_rng
EFI_MEMBER_LAYOUT(rng, efi_rng, get_info, get_info);
EFI_MEMBER_LAYOUT(rng, efi_rng, get_rng, get_rng);

namespace efi_gop {
inline constexpr efi_member query_mode = {0x00, 0x00};
inline constexpr efi_member set_mode = {0x08, 0x04};
inline constexpr efi_member blt = {0x10, 0x08};
inline constexpr efi_member mode = {0x18, 0x0C};
}  // namespace efi_gop
EFI_MEMBER_LAYOUT(gop, efi_gop, query_mode, query_mode);
EFI_MEMBER_LAYOUT(gop, efi_gop, set_mode, set_mode);
EFI_MEMBER_LAYOUT(gop, efi_gop, blt, blt);
EFI_MEMBER_LAYOUT(gop, efi_gop, mode, mode);

namespace efi_gop_mode {
// A count, so valid mode numbers run from 0 to max_mode - 1; mode next to it is the current one.
inline constexpr efi_member max_mode = {0x00, 0x00};
inline constexpr efi_member mode = {0x04, 0x04};
inline constexpr efi_member info = {0x08, 0x08};
inline constexpr efi_member size_of_info = {0x10, 0x0C};
inline constexpr efi_member frame_buffer_base = {0x18, 0x10};
inline constexpr efi_member frame_buffer_size = {0x20, 0x18};
}  // namespace efi_gop_mode
EFI_MEMBER_LAYOUT(gop_mode, efi_gop_mode, max_mode, max_mode);
EFI_MEMBER_LAYOUT(gop_mode, efi_gop_mode, mode, mode);
EFI_MEMBER_LAYOUT(gop_mode, efi_gop_mode, info, info);
EFI_MEMBER_LAYOUT(gop_mode, efi_gop_mode, size_of_info, size_of_info);
EFI_MEMBER_LAYOUT(gop_mode, efi_gop_mode, frame_buffer_base, frame_buffer_base);
EFI_MEMBER_LAYOUT(gop_mode, efi_gop_mode, frame_buffer_size, frame_buffer_size);

namespace efi_gop_mode_info {
inline constexpr efi_member horizontal_resolution = {0x04, 0x04};
inline constexpr efi_member vertical_resolution = {0x08, 0x08};
inline constexpr efi_member pixel_format = {0x0C, 0x0C};
inline constexpr efi_member red_mask = {0x10, 0x10};
inline constexpr efi_member green_mask = {0x14, 0x14};
inline constexpr efi_member blue_mask = {0x18, 0x18};
inline constexpr efi_member reserved_mask = {0x1C, 0x1C};
inline constexpr efi_member pixels_per_scan_line = {0x20, 0x20};
}  // namespace efi_gop_mode_info
// For a record that is not a template. It has just one layout to compare with, so the check also
// demands that both halves of the pair are equal.
#define EFI_MEMBER_FIXED(record, ns, member)                                                   \
  static_assert(__builtin_offsetof(efi_layout::record, member) == ns::member.off64 &&        \
                    ns::member.off64 == ns::member.off32,                                    \
                #member)
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, horizontal_resolution);
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, vertical_resolution);
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, pixel_format);
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, red_mask);
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, green_mask);
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, blue_mask);
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, reserved_mask);
EFI_MEMBER_FIXED(gop_mode_info, efi_gop_mode_info, pixels_per_scan_line);
// Nine u32 make 36 bytes with no padding at the end.
static_assert(sizeof(efi_layout::gop_mode_info) == 0x24);

namespace efi_memory_attribute {
inline constexpr efi_member get_memory_attributes = {0x00, 0x00};
// Adds the given bits and leaves the others as they are; removing one takes
// clear_memory_attributes. Making a read-only range writable and non-executable therefore needs
// both calls.
inline constexpr efi_member set_memory_attributes = {0x08, 0x04};
inline constexpr efi_member clear_memory_attributes = {0x10, 0x08};
}  // namespace efi_memory_attribute
EFI_MEMBER_LAYOUT(memory_attribute, efi_memory_attribute, get_memory_attributes,
                  get_memory_attributes);
EFI_MEMBER_LAYOUT(memory_attribute, efi_memory_attribute, set_memory_attributes,
                  set_memory_attributes);
EFI_MEMBER_LAYOUT(memory_attribute, efi_memory_attribute, clear_memory_attributes,
                  clear_memory_attributes);

namespace efi_dxe_services {
inline constexpr efi_member signature = {0x00, 0x00};
inline constexpr efi_member get_memory_space_descriptor = {0x38, 0x28};
inline constexpr efi_member set_memory_space_attributes = {0x40, 0x2C};
}  // namespace efi_dxe_services
EFI_MEMBER_LAYOUT(dxe_services, efi_dxe_services, signature, hdr.signature);
EFI_MEMBER_LAYOUT(dxe_services, efi_dxe_services, get_memory_space_descriptor,
                  get_memory_space_descriptor);
EFI_MEMBER_LAYOUT(dxe_services, efi_dxe_services, set_memory_space_attributes,
                  set_memory_space_attributes);

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR, which GetMemorySpaceDescriptor fills in.
namespace efi_gcd_memory_descriptor {
inline constexpr efi_member base_address = {0x00, 0x00};
inline constexpr efi_member length = {0x08, 0x08};
inline constexpr efi_member capabilities = {0x10, 0x10};
inline constexpr efi_member attributes = {0x18, 0x18};
inline constexpr efi_member gcd_memory_type = {0x20, 0x20};
}  // namespace efi_gcd_memory_descriptor
EFI_MEMBER_LAYOUT(gcd_memory_descriptor, efi_gcd_memory_descriptor, base_address, base_address);
EFI_MEMBER_LAYOUT(gcd_memory_descriptor, efi_gcd_memory_descriptor, length, length);
EFI_MEMBER_LAYOUT(gcd_memory_descriptor, efi_gcd_memory_descriptor, capabilities, capabilities);
EFI_MEMBER_LAYOUT(gcd_memory_descriptor, efi_gcd_memory_descriptor, attributes, attributes);
EFI_MEMBER_LAYOUT(gcd_memory_descriptor, efi_gcd_memory_descriptor, gcd_memory_type,
                  gcd_memory_type);
// The firmware writes the whole descriptor, so the caller's buffer must have its full size. The
// 64-bit form is 32 + 4 + 4 of padding + 16 = 56 bytes; the 32-bit form is 32 + 4 + 8 = 44,
// rounded up to 48 by the u64 alignment.
static_assert(sizeof(efi_layout::gcd_memory_descriptor<u64>) == 0x38);
static_assert(sizeof(efi_layout::gcd_memory_descriptor<u32>) == 0x30);

namespace efi_tcg2 {
inline constexpr efi_member get_capability = {0x00, 0x00};
inline constexpr efi_member get_event_log = {0x08, 0x04};
inline constexpr efi_member hash_log_extend_event = {0x10, 0x08};
}  // namespace efi_tcg2
EFI_MEMBER_LAYOUT(tcg2, efi_tcg2, get_capability, get_capability);
EFI_MEMBER_LAYOUT(tcg2, efi_tcg2, get_event_log, get_event_log);
EFI_MEMBER_LAYOUT(tcg2, efi_tcg2, hash_log_extend_event, hash_log_extend_event);

namespace efi_pci_io {
inline constexpr efi_member pci_read = {0x30, 0x18};
inline constexpr efi_member pci_write = {0x38, 0x1C};
inline constexpr efi_member get_location = {0x70, 0x38};
inline constexpr efi_member attributes = {0x78, 0x3C};
// Eight bytes in both widths, while rom_image right after it is a pointer of the firmware's width.
// pci_rom_max_size is the limit for the ROMs that are copied.
inline constexpr efi_member rom_size = {0x90, 0x48};
inline constexpr efi_member rom_image = {0x98, 0x50};
}  // namespace efi_pci_io
EFI_MEMBER_LAYOUT(pci_io, efi_pci_io, pci_read, pci.read);
EFI_MEMBER_LAYOUT(pci_io, efi_pci_io, pci_write, pci.write);
EFI_MEMBER_LAYOUT(pci_io, efi_pci_io, get_location, get_location);
EFI_MEMBER_LAYOUT(pci_io, efi_pci_io, attributes, attributes);
EFI_MEMBER_LAYOUT(pci_io, efi_pci_io, rom_size, rom_size);
EFI_MEMBER_LAYOUT(pci_io, efi_pci_io, rom_image, rom_image);

namespace efi_uga_draw {
inline constexpr efi_member get_mode = {0x00, 0x00};
}
EFI_MEMBER_LAYOUT(uga_draw, efi_uga_draw, get_mode, get_mode);

// The vendor protocol that hands over device properties as one blob.
namespace efi_device_properties {
inline constexpr efi_member version = {0x00, 0x00};
// Slot 4, after the version and three functions. The size goes both ways: a first call learns how
// many bytes are needed through buffer_too_small, and a later one reads them. The blob can grow in
// between, so that answer may come again.
inline constexpr efi_member get_all = {0x20, 0x10};
}  // namespace efi_device_properties
EFI_MEMBER_LAYOUT(device_properties, efi_device_properties, version, version);
EFI_MEMBER_LAYOUT(device_properties, efi_device_properties, get_all, get_all);
