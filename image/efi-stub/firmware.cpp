/*
 * Reads firmware records and calls firmware services in the width of the firmware at hand. Both
 * kinds of work depend on two globals: native_firmware_flag picks the offsets, the pointer size
 * and the calling convention, and stub_system_table is where the boot services, the configuration
 * tables and the console are looked up afresh on each use. The efi_ wrappers add no policy beyond
 * marking how each argument crosses, except that failed protocol lookups clear their result.
 */
#include "image/efi-stub/firmware.h"

#include "image/arch/cpu.h"

extern "C" {
u8 native_firmware_flag = 1;
// Must be set before the first wrapper runs, since they all read through it.
u64 stub_system_table;
}

namespace {

template <typename T>
T read_at(u64 address) {
  T v;
  // Copying the bytes makes no demand on the alignment or the declared type of the record.
  __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

bool native() { return native_firmware_flag != 0; }

}  // namespace

u64 fw_read_ptr(u64 record, efi_member m) {
  // The 32-bit value is zero-extended, so callers can hold either width in a u64.
  return native() ? read_at<u64>(record + m.off64) : read_at<u32>(record + m.off32);
}
u32 fw_read_u32(u64 record, efi_member m) {
  return read_at<u32>(record + (native() ? m.off64 : m.off32));
}
u64 fw_read_u64(u64 record, efi_member m) {
  return read_at<u64>(record + (native() ? m.off64 : m.off32));
}
u64 fw_boot_services() { return fw_read_ptr(stub_system_table, efi_system_table::boot_services); }
u64 fw_runtime_services() {
  return fw_read_ptr(stub_system_table, efi_system_table::runtime_services);
}

u64 fw_config_table_count() {
  // NumberOfTableEntries is a UINTN, so it is read at pointer width.
  return fw_read_ptr(stub_system_table, efi_system_table::number_of_table_entries);
}

bool fw_config_entry(u64 index, efi_guid* guid, u64* table) {
  const u64 array = fw_read_ptr(stub_system_table, efi_system_table::configuration_table);
  // On false neither output is written.
  if (!array || index >= fw_config_table_count()) return false;
  const u64 e = array + index * (native() ? efi_config_entry_size64 : efi_config_entry_size32);
  // The GUID comes first in an entry in both layouts, so one offset serves both.
  __builtin_memcpy(guid, reinterpret_cast<const void*>(e + efi_config_entry::guid.off64),
                   sizeof *guid);
  *table = fw_read_ptr(e, efi_config_entry::table);
  return true;
}

u64 fw_uintn_size() { return native() ? 8 : 4; }

u64 fw_read_uintn_at(const void* array, u64 index) {
  const u64 a = reinterpret_cast<u64>(array) + index * fw_uintn_size();
  return native() ? read_at<u64>(a) : read_at<u32>(a);
}

efi_status efi_allocate_pages(u32 kind, u32 memory_type, u64 pages, u64* address) {
  // EFI_PHYSICAL_ADDRESS is 8 bytes in both widths: a plain pointer.
  return efi_call_boot(efi_boot_services::allocate_pages, kind, memory_type, pages, address);
}

efi_status efi_free_pages(u64 address, u64 pages) {
  // The address is a UINT64 and needs two slots in 32-bit calls; passed as a plain u64 it would
  // take one and shift the page count out of place.
  return efi_call_boot(efi_boot_services::free_pages, efi_u64{address}, pages);
}

efi_status efi_get_memory_map(u64* size, void* map, u64* key, u64* descriptor_size,
                              u32* descriptor_version) {
  // size, key and descriptor_size are UINTNs and cross as efi_out; the version is a UINT32 in both
  // widths, so its plain pointer will do.
  return efi_call_boot(efi_boot_services::get_memory_map, efi_out_of(size), map, efi_out_of(key),
                       efi_out_of(descriptor_size), descriptor_version);
}

efi_status efi_allocate_pool(u32 memory_type, u64 size, void** buffer) {
  return efi_call_boot(efi_boot_services::allocate_pool, memory_type, size, efi_out_of(buffer));
}

efi_status efi_free_pool(void* buffer) {
  return efi_call_boot(efi_boot_services::free_pool, buffer);
}

// Firmware may write the interface of a lookup that fails: no caller may take that as found.
efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, u64* interface) {
  const efi_status s =
      efi_call_boot(efi_boot_services::handle_protocol, handle, protocol, efi_out_of(interface));
  if (efi::failed(s)) *interface = 0;
  return s;
}

efi_status efi_locate_handle(u32 search, const efi_guid* protocol, u64* size, void* buffer) {
  // The null is the search key, which a search by protocol does not use. Size is in bytes, and the
  // handles written to buffer are read back with fw_read_uintn_at.
  return efi_call_boot(efi_boot_services::locate_handle, search, protocol, nullptr,
                       efi_out_of(size), buffer);
}

efi_status efi_install_configuration_table(const efi_guid* guid, void* table) {
  return efi_call_boot(efi_boot_services::install_configuration_table, guid, table);
}

efi_status efi_exit_boot_services(efi_handle image, u64 map_key) {
  // map_key must come from the latest efi_get_memory_map: an allocation in between changes the map
  // and the firmware refuses the key.
  return efi_call_boot(efi_boot_services::exit_boot_services, image, map_key);
}

// As with HandleProtocol, a failed lookup finds nothing.
efi_status efi_locate_protocol(const efi_guid* protocol, u64* interface) {
  const efi_status s = efi_call_boot(efi_boot_services::locate_protocol, protocol, nullptr,
                                     efi_out_of(interface));
  if (efi::failed(s)) *interface = 0;
  return s;
}

efi_status efi_exit(efi_handle image, efi_status status) {
  // ExitStatus is a UINTN: 32-bit firmware must see the error bit as bit 31.
  const u64 s = native() ? status : status_to32(status);
  return efi_call_boot(efi_boot_services::exit, image, s, u64{0}, nullptr);
}

efi_status efi_output_string(const u16* text) {
  const u64 con_out = fw_read_ptr(stub_system_table, efi_system_table::con_out);
  // con_out appears twice: as the record that holds the function and as the function's own first
  // argument.
  return efi_call_member(con_out, efi_text_output::output_string, con_out, text);
}

extern "C" [[noreturn]] void firmware_exit(efi_handle image, efi_status status) {
  efi_exit(image, status);
  // Exit should not return; if it does, the processor is halted for good, as a noreturn function
  // must not fall through.
  for (;;) arch_halt();
}
