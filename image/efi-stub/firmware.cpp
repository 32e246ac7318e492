#include "image/efi-stub/firmware.h"

#include "image/arch/cpu.h"

extern "C" {
u8 native_firmware_flag = 1;
u64 stub_system_table;
}

namespace {

u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

template <typename T>
T read_at(u64 address) {
  T v;
  __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

bool native() { return native_firmware_flag != 0; }

// The UEFI x64 convention: every argument here is an integer or a pointer, so each takes one
// 64-bit register or stack slot, and a u64 parameter list fits every service.
template <typename... A>
efi_status call64(u64 function, A... args) {
  using fn = efi_status (__attribute__((ms_abi)) *)(decltype(u64(args))...);
  return reinterpret_cast<fn>(function)(u64(args)...);
}

template <typename... A>
efi_status call32(u64 function, A... args) {
  u64 slots[8] = {u64(args)...};
  return firmware_call32(static_cast<u32>(function), slots[0], slots[1], slots[2], slots[3],
                         slots[4], slots[5], slots[6], slots[7]);
}

u64 service(efi_member m) { return fw_read_ptr(fw_boot_services(), m); }

template <typename... A>
efi_status boot_call(efi_member m, A... args) {
  const u64 f = service(m);
  return native() ? call64(f, args...) : call32(f, args...);
}

void clear_high_half(u64* p) {
  if (p) *p = 0;
}

}  // namespace

u64 fw_read_ptr(u64 record, efi_member m) {
  return native() ? read_at<u64>(record + m.off64) : read_at<u32>(record + m.off32);
}
u32 fw_read_u32(u64 record, efi_member m) {
  return read_at<u32>(record + (native() ? m.off64 : m.off32));
}
u64 fw_read_u64(u64 record, efi_member m) {
  return read_at<u64>(record + (native() ? m.off64 : m.off32));
}
u64 fw_boot_services() { return fw_read_ptr(stub_system_table, efi_system_table::boot_services); }

efi_status efi_allocate_pages(u32 kind, u32 memory_type, u64 pages, u64* address) {
  // EFI_PHYSICAL_ADDRESS is 8 bytes in both widths: no clearing needed.
  return boot_call(efi_boot_services::allocate_pages, kind, memory_type, pages, addr(address));
}

efi_status efi_free_pages(u64 address, u64 pages) {
  if (native()) return boot_call(efi_boot_services::free_pages, address, pages);
  // The address is a UINT64: two slots, low half first; stub allocations lie below 4 GiB.
  return boot_call(efi_boot_services::free_pages, address & 0xFFFFFFFF, 0, pages);
}

efi_status efi_get_memory_map(u64* size, void* map, u64* key, u64* descriptor_size,
                              u32* descriptor_version) {
  if (!native()) {
    *size &= 0xFFFFFFFF;
    clear_high_half(key);
    clear_high_half(descriptor_size);
  }
  return boot_call(efi_boot_services::get_memory_map, addr(size), addr(map), addr(key),
                   addr(descriptor_size), addr(descriptor_version));
}

efi_status efi_allocate_pool(u32 memory_type, u64 size, void** buffer) {
  if (!native()) *reinterpret_cast<u64*>(buffer) = 0;
  return boot_call(efi_boot_services::allocate_pool, memory_type, size, addr(buffer));
}

efi_status efi_free_pool(void* buffer) {
  return boot_call(efi_boot_services::free_pool, addr(buffer));
}

efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, u64* interface) {
  if (!native()) *interface = 0;
  return boot_call(efi_boot_services::handle_protocol, handle, addr(protocol), addr(interface));
}

efi_status efi_locate_handle(u32 search, const efi_guid* protocol, u64* size, void* buffer) {
  if (!native()) *size &= 0xFFFFFFFF;
  return boot_call(efi_boot_services::locate_handle, search, addr(protocol), 0, addr(size),
                   addr(buffer));
}

efi_status efi_install_configuration_table(const efi_guid* guid, void* table) {
  return boot_call(efi_boot_services::install_configuration_table, addr(guid), addr(table));
}

efi_status efi_exit_boot_services(efi_handle image, u64 map_key) {
  return boot_call(efi_boot_services::exit_boot_services, image, map_key);
}

efi_status efi_locate_protocol(const efi_guid* protocol, u64* interface) {
  if (!native()) *interface = 0;
  return boot_call(efi_boot_services::locate_protocol, addr(protocol), 0, addr(interface));
}

efi_status efi_exit(efi_handle image, efi_status status) {
  if (native()) return boot_call(efi_boot_services::exit, image, status, 0, 0);
  return boot_call(efi_boot_services::exit, image, status_to32(status), 0, 0);
}

efi_status efi_output_string(const u16* text) {
  const u64 con_out = fw_read_ptr(stub_system_table, efi_system_table::con_out);
  const u64 f = fw_read_ptr(con_out, efi_text_output::output_string);
  return native() ? call64(f, con_out, addr(text)) : call32(f, con_out, addr(text));
}

extern "C" [[noreturn]] void firmware_exit(efi_handle image, efi_status status) {
  efi_exit(image, status);
  for (;;) arch_halt();
}
