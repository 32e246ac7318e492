#pragma once
// A host stand-in for 64-bit UEFI firmware: a system table whose boot services are real
// ms_abi functions, a scripted memory map, a console that records what it is given, and a
// loaded-image protocol. Tests script failures per service and inspect what the stub did.
// Exit and the jump into the kernel throw, so a test sees how the stub ended.
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/efi-stub/efi.h"
#include "image/format/param_block.h"

namespace fake_efi {

struct exited {
  u64 handle;
  efi_status status;
};
struct kernel_entered {
  u64 entry;
  boot_param_block* block;
};

enum class service {
  allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool, handle_protocol,
  locate_handle, install_configuration_table, exit_boot_services, locate_protocol,
};

// A scripted status that lets the service do its work for that call.
inline constexpr efi_status pass = 0x7777;

struct page_request {
  u32 kind, memory_type;
  u64 pages, address;  // for a granted request the base, else the address given
  u64 given;           // the limit or exact address the stub passed
};

struct firmware {
  alignas(8) u8 system_table[0x78] = {};
  alignas(8) u8 boot_services[0x180] = {};
  alignas(8) u8 con_out[0x10] = {};
  alignas(8) u8 loaded_image[0x60] = {};
  std::u16string vendor = u"EDK II";
  std::vector<u8> load_options;  // bytes the loaded-image protocol names

  std::vector<efi_memory_descriptor> map;
  u64 descriptor_size = 48;
  u64 map_key = 0x100;
  // Runs before each GetMemoryMap call that returns the map (a test grows or changes it).
  std::function<void(firmware&)> before_map_read;
  // Runs before each GetMemoryMap call that only asks for the size.
  std::function<void(firmware&)> before_size_probe;

  // Statuses to return instead of doing the work, per service, consumed in order.
  std::map<service, std::deque<efi_status>> scripted;
  std::map<service, int> calls;

  std::u16string console;
  std::vector<std::u16string> output_calls;
  std::vector<page_request> page_requests;
  std::vector<std::pair<u64, u64>> freed_pages;  // address, pages
  std::set<void*> live_pools;
  std::map<std::string, void*> config_tables;  // GUID bytes as text -> table
  std::vector<u64> exit_boot_keys;
  std::vector<void*> host_pages;  // what allocate_pages handed out, freed with the firmware
  std::vector<u8> config_entries;
  bool boot_services_ended = false;
  int calls_after_exit = 0;  // boot-service calls other than GetMemoryMap after the first EBS

  firmware();
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  u64 system_table_address() const { return reinterpret_cast<u64>(system_table); }
  u64 image_handle() const { return 0x1234; }
  void set_load_options_utf16(const std::u16string& text, bool with_terminator = true);
  void add_config_table(const efi_guid& guid, void* table);
  void* config_table(const efi_guid& guid) const;
  // The console text with CR LF turned into LF and units above 0xFF as '?'.
  std::string console_text() const;
};

// The one firmware the stub sees; make() replaces it.
firmware& fw();
firmware& make();

efi_memory_descriptor descriptor(u32 type, u64 start, u64 pages, u64 attribute = 0);

}  // namespace fake_efi

// The host stand-ins of the stub's machine operations (image/efi-stub/bare).
namespace fake_efi_platform {
inline int zero_memory_clears = 0;
// Calls through the 32-bit thunk: the function and its eight slots; each answers call32_status.
struct call32 {
  u32 function;
  u64 slots[8];
};
inline std::vector<call32> call32_log;
inline std::function<efi_status(const call32&)> call32_handler;  // unset: EFI_UNSUPPORTED
}
