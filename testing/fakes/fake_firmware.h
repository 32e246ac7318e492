#pragma once
// A host stand-in for UEFI firmware in either width: 64-bit firmware, whose functions are real
// ms_abi functions called directly, or 32-bit firmware, whose records use the 32-bit layouts
// and lie below 4 GiB and whose functions are reached only through `firmware_call32` (the host
// defines it here). Its services sit at the offsets of the UEFI standard written out in this
// fake, never taken from the stub's efi.h, so a wrong offset there shows as a wrong call.
//
// What the fake does in 32-bit mode, as 32-bit firmware would:
//   - UINTN and pointer out-parameters get only their low four bytes written;
//   - statuses come back as 32-bit values (error bit 31), for the stub's layer to widen;
//   - arguments are read from the eight 32-bit slots: a UINTN truncated to 32 bits, a UINT64
//     from two slots, low half first.
// One liberty: a pointer argument is taken from the untruncated value the stub passed, since
// the host cannot run the stub's stack below 4 GiB. Everything the fake hands out itself
// (tables, records, pool and page memory, handles, function addresses) lies below 4 GiB.
//
// Writing a fake protocol (in a file of your own under testing/fakes/):
//   auto& f = fake_efi::make(fake_efi::width::w32);
//   const u64 rng = f.new_record(0x10, 0x08);              // the record's size in each width
//   f.set_fn(rng, 0x08, 0x04, {arg::p, arg::p, arg::n, arg::p},   // GetRNG(This, alg, n, buf)
//            [&](const fake_efi::args& a) {
//              std::memset(a.ptr<u8>(3), 0x5A, a[2]);
//              return efi::success;
//            });
//   f.install_protocol(f.new_handle(), efi_guids::rng, rng);  // LocateProtocol finds it
// Members are given by their literal offsets in both widths; out-parameters are written with
// put_uintn (UINTN, pointers: width-sized) or plainly (u32, u64). Memory a protocol hands out
// comes from f.alloc. Exit and the jump into the kernel throw, so a test sees how the stub
// ended. Boot services a test does not provide abort with their offset named.
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/efi-stub/efi.h"
#include "image/format/param_block.h"

namespace fake_efi {

enum class width { w64, w32 };

struct exited {
  u64 handle;
  efi_status status;  // in the 64-bit form, whatever the firmware's width
};
struct kernel_entered {
  u64 entry;
  boot_param_block* block;
};

enum class service {
  allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool, handle_protocol,
  locate_handle, install_configuration_table, exit_boot_services, locate_protocol,
  locate_device_path, get_variable, set_variable,
};

// A scripted status that lets the service do its work for that call.
inline constexpr efi_status pass = 0x7777;

struct page_request {
  u32 kind, memory_type;
  u64 pages, address;  // for a granted request the base, else the address given
  u64 given;           // the limit or exact address the stub passed
};

// How a fake firmware function takes each argument of its UEFI prototype.
enum class arg : u8 {
  n,  // UINTN, handle, enum or UINT32: one slot, truncated to 32 bits on 32-bit firmware
  p,  // pointer: one slot
  q,  // UINT64 or EFI_PHYSICAL_ADDRESS: two slots on 32-bit firmware, low half first
};

// The arguments of one call in prototype order, each as a u64.
struct args {
  u64 v[10] = {};
  int count = 0;
  u64 operator[](int i) const { return v[i]; }
  template <typename T>
  T* ptr(int i) const {
    return reinterpret_cast<T*>(v[i]);
  }
};
using function = std::function<efi_status(const args&)>;

struct variable {
  u32 attributes;
  std::vector<u8> data;
};

struct firmware {
  explicit firmware(width w);
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  const width mode;
  bool is32() const { return mode == width::w32; }

  // --- Memory, records and functions, in this firmware's width ---
  // Zeroed memory of the firmware's (below 4 GiB on 32-bit firmware), freed with it.
  u8* alloc(u64 size, u64 align = 16);
  u64 new_record(u32 size64, u32 size32);
  // Pool memory, as AllocatePool hands it out: what a protocol returns for the caller to
  // release with FreePool (QueryMode's record, a loader's table).
  u8* new_pool(u64 size);
  u16 at(u16 off64, u16 off32) const { return is32() ? off32 : off64; }
  u64 uintn_size() const { return is32() ? 4 : 8; }
  // A UINTN or pointer at `address`, 8 or 4 bytes; reading zero-extends.
  void put_uintn(u64 address, u64 value) const;
  u64 get_uintn(u64 address) const;
  // A pointer or UINTN member of a record, at the offset for this width.
  void set_member(u64 record, u16 off64, u16 off32, u64 value) const;
  u64 get_member(u64 record, u16 off64, u16 off32) const;
  // A firmware function taking `kinds`: its address as the stub will read it from a record.
  u64 fn(std::vector<arg> kinds, function f);
  void set_fn(u64 record, u16 off64, u16 off32, std::vector<arg> kinds, function f);
  // Replaces a boot service, e.g. set_boot_service(0xF8, 0x88, {arg::n}, stall).
  void set_boot_service(u16 off64, u16 off32, std::vector<arg> kinds, function f);
  void set_runtime_service(u16 off64, u16 off32, std::vector<arg> kinds, function f);

  // --- Handles and protocols ---
  // Served by LocateHandle(ByProtocol), HandleProtocol, LocateProtocol (the first handle in
  // installation order) and LocateDevicePath (the handle whose device-path protocol is the
  // longest whole-node prefix of the path asked for).
  u64 new_handle();
  void install_protocol(u64 handle, const efi_guid& guid, u64 interface);
  u64 protocol_on(u64 handle, const efi_guid& guid) const;  // 0 when not installed
  std::vector<std::pair<u64, std::map<std::string, u64>>> handles;  // in creation order

  // --- The standard records, as the stub sees them ---
  u8* system_table;
  u8* boot_services;
  u8* runtime_services;
  u8* con_out;
  u8* con_in;  // text input with no members filled
  u8* loaded_image;
  std::u16string vendor = u"EDK II";
  std::vector<u8> load_options;  // bytes the loaded-image protocol names

  u64 system_table_address() const { return reinterpret_cast<u64>(system_table); }
  u64 image_handle() const { return 0x1234; }
  void set_revision(u32 revision);
  // The FirmwareVendor pointer (on 32-bit firmware it must lie below 4 GiB).
  void set_vendor_pointer(const void* text);
  void set_load_options_utf16(const std::u16string& text, bool with_terminator = true);
  // The loaded image's LoadOptions: these bytes in firmware memory of exactly their size, or
  // a null pointer and size 0 when empty.
  void set_load_options(const std::vector<u8>& bytes);
  // Installs a table into the system table's array (24- or 20-byte entries).
  void add_config_table(const efi_guid& guid, void* table);
  void* config_table(const efi_guid& guid) const;

  std::vector<efi_memory_descriptor> map;
  u64 descriptor_size = 48;
  u64 map_key = 0x100;
  u32 descriptor_version = 1;
  // Runs before each GetMemoryMap call that returns the map (a test grows or changes it).
  std::function<void(firmware&)> before_map_read;
  // Runs before each GetMemoryMap call that only asks for the size.
  std::function<void(firmware&)> before_size_probe;

  // Bytes a LocateHandle that filled the buffer claims beyond what it wrote.
  u64 locate_handle_over_report = 0;
  // Statuses to return instead of doing the work, per service, consumed in order.
  std::map<service, std::deque<efi_status>> scripted;
  std::map<service, int> calls;

  std::u16string console;
  std::vector<std::u16string> output_calls;
  std::vector<page_request> page_requests;
  std::vector<std::pair<u64, u64>> freed_pages;  // address, pages
  std::set<void*> live_pools;
  std::map<void*, u32> pool_types;  // the memory type AllocatePool was asked for
  // Runs in FreePool before the memory goes (a test reads what the stub left in it).
  std::function<void(void*)> before_pool_free;
  std::map<std::string, void*> config_tables;  // GUID bytes as text -> table
  std::vector<u64> exit_boot_keys;
  std::map<std::pair<std::u16string, std::string>, variable> variables;  // name, GUID bytes
  bool boot_services_ended = false;
  int calls_after_exit = 0;  // boot-service calls other than GetMemoryMap after the first EBS

  // The console text with CR LF turned into LF and units above 0xFF as '?'.
  std::string console_text() const;

  // Internal: the registered functions and the memory to free.
  struct registered {
    std::vector<arg> kinds;
    function f;
  };
  std::vector<registered> functions;
  std::vector<size_t> pool_slots[11];  // per number of arguments: the functions' indices
  std::vector<void*> heap_blocks;
  std::vector<u8> config_entries_;
  void rebuild_config_entries();
};

// The one firmware the stub sees; make() replaces it and points the stub at it
// (stub_system_table, native_firmware_flag). Without a width it makes one of default_width,
// which a test run in both widths sets once in its fixture.
inline width default_width = width::w64;
firmware& fw();
firmware& make();
firmware& make(width w);

efi_memory_descriptor descriptor(u32 type, u64 start, u64 pages, u64 attribute = 0);
std::string guid_key(const efi_guid& g);

}  // namespace fake_efi

// The host stand-ins of the stub's machine operations (image/efi-stub/bare).
namespace fake_efi_platform {
inline int zero_memory_clears = 0;
// Calls through the 32-bit thunk: the function and its eight slots as the stub passed them.
struct call32 {
  u32 function;
  u64 slots[8];
};
inline std::vector<call32> call32_log;
}
