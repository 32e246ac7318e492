#include "testing/fakes/fake_firmware.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "image/efi-stub/entries.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/stub_main.h"

namespace fake_efi {
namespace {

std::unique_ptr<firmware> current;

#define MS __attribute__((ms_abi))

bool scripted(service s, efi_status* out) {
  firmware& f = fw();
  f.calls[s]++;
  if (f.boot_services_ended && s != service::get_memory_map) f.calls_after_exit++;
  auto it = f.scripted.find(s);
  if (it == f.scripted.end() || it->second.empty()) return false;
  *out = it->second.front();
  it->second.pop_front();
  return *out != pass;
}

std::string guid_key(const void* g) { return std::string(static_cast<const char*>(g), 16); }

MS efi_status allocate_pages(u64 kind, u64 type, u64 pages, u64 address_ptr) {
  efi_status s;
  auto* addr = reinterpret_cast<u64*>(address_ptr);
  page_request r{static_cast<u32>(kind), static_cast<u32>(type), pages, *addr, *addr};
  if (scripted(service::allocate_pages, &s)) {
    fw().page_requests.push_back(r);
    return s;
  }
  if (kind != efi::allocate_address) {
    // Real host memory, so that the stub may write what it allocated.
    void* p = std::aligned_alloc(4096, pages * 4096);
    if (!p) return efi::out_of_resources;
    std::memset(p, 0xA5, pages * 4096);
    fw().host_pages.push_back(p);
    *addr = reinterpret_cast<u64>(p);
  }
  r.address = *addr;
  fw().page_requests.push_back(r);
  return efi::success;
}

MS efi_status free_pages(u64 address, u64 pages) {
  efi_status s;
  fw().freed_pages.push_back({address, pages});
  if (scripted(service::free_pages, &s)) return s;
  return efi::success;
}

MS efi_status get_memory_map(u64 size_ptr, u64 map_ptr, u64 key_ptr, u64 dsize_ptr,
                             u64 dver_ptr) {
  firmware& f = fw();
  efi_status s;
  auto* size = reinterpret_cast<u64*>(size_ptr);
  if (scripted(service::get_memory_map, &s)) return s;
  if (!map_ptr && f.before_size_probe) f.before_size_probe(f);
  const u64 need = f.map.size() * f.descriptor_size;
  *reinterpret_cast<u64*>(dsize_ptr) = f.descriptor_size;
  *reinterpret_cast<u32*>(dver_ptr) = 1;
  if (*size < need || !map_ptr) {
    *size = need;
    return efi::buffer_too_small;
  }
  if (f.before_map_read) f.before_map_read(f);
  const u64 now = f.map.size() * f.descriptor_size;
  if (*size < now) {
    *size = now;
    return efi::buffer_too_small;
  }
  auto* out = reinterpret_cast<u8*>(map_ptr);
  std::memset(out, 0, now);
  for (size_t i = 0; i < f.map.size(); ++i)
    std::memcpy(out + i * f.descriptor_size, &f.map[i], sizeof(efi_memory_descriptor));
  *size = now;
  *reinterpret_cast<u64*>(key_ptr) = f.map_key;
  return efi::success;
}

MS efi_status allocate_pool(u64, u64 size, u64 buffer_ptr) {
  efi_status s;
  if (scripted(service::allocate_pool, &s)) return s;
  void* p = std::malloc(size ? size : 1);
  std::memset(p, 0x5A, size);
  fw().live_pools.insert(p);
  *reinterpret_cast<void**>(buffer_ptr) = p;
  return efi::success;
}

MS efi_status free_pool(u64 buffer) {
  efi_status s;
  if (scripted(service::free_pool, &s)) return s;
  void* p = reinterpret_cast<void*>(buffer);
  if (!fw().live_pools.erase(p)) std::abort();  // a double or foreign free
  // A table still installed must not name freed memory.
  for (const auto& [guid, t] : fw().config_tables)
    if (t == p) std::abort();
  std::free(p);
  return efi::success;
}

MS efi_status handle_protocol(u64 handle, u64 guid, u64 iface) {
  efi_status s;
  if (scripted(service::handle_protocol, &s)) return s;
  if (handle != fw().image_handle() ||
      guid_key(reinterpret_cast<void*>(guid)) != guid_key(&efi_guids::loaded_image))
    return efi::unsupported;
  *reinterpret_cast<u64*>(iface) = reinterpret_cast<u64>(fw().loaded_image);
  return efi::success;
}

MS efi_status locate_handle(u64, u64, u64, u64, u64) {
  efi_status s;
  if (scripted(service::locate_handle, &s)) return s;
  return efi::not_found;
}

MS efi_status install_configuration_table(u64 guid, u64 table) {
  efi_status s;
  if (scripted(service::install_configuration_table, &s)) return s;
  const std::string k = guid_key(reinterpret_cast<void*>(guid));
  if (table) {
    fw().config_tables[k] = reinterpret_cast<void*>(table);
  } else if (!fw().config_tables.erase(k)) {
    return efi::not_found;
  }
  return efi::success;
}

MS efi_status exit_boot_services(u64 handle, u64 key) {
  efi_status s;
  firmware& f = fw();
  f.exit_boot_keys.push_back(key);
  const bool answered = scripted(service::exit_boot_services, &s);
  f.boot_services_ended = true;
  if (answered) return s;
  if (handle != f.image_handle() || key != f.map_key) return efi::invalid_parameter;
  return efi::success;
}

MS efi_status locate_protocol(u64, u64, u64) {
  efi_status s;
  if (scripted(service::locate_protocol, &s)) return s;
  return efi::not_found;
}

MS efi_status exit_image(u64 handle, u64 status, u64, u64) { throw exited{handle, status}; }

MS efi_status output_string(u64, u64 text) {
  const auto* t = reinterpret_cast<const char16_t*>(text);
  std::u16string piece(t);
  fw().output_calls.push_back(piece);
  fw().console += piece;
  return efi::success;
}

MS efi_status unexpected() { std::abort(); }

template <typename F>
void put_fn(u8* record, u16 offset, F* fn) {
  const u64 v = reinterpret_cast<u64>(fn);
  std::memcpy(record + offset, &v, 8);
}
void put64(u8* record, u16 offset, u64 v) { std::memcpy(record + offset, &v, 8); }

}  // namespace

firmware::firmware() {
  for (unsigned off = 0x18; off + 8 <= sizeof boot_services; off += 8)
    put_fn(boot_services, static_cast<u16>(off), &unexpected);
  namespace bs = efi_boot_services;
  put_fn(boot_services, bs::allocate_pages.off64, &allocate_pages);
  put_fn(boot_services, bs::free_pages.off64, &free_pages);
  put_fn(boot_services, bs::get_memory_map.off64, &get_memory_map);
  put_fn(boot_services, bs::allocate_pool.off64, &allocate_pool);
  put_fn(boot_services, bs::free_pool.off64, &free_pool);
  put_fn(boot_services, bs::handle_protocol.off64, &handle_protocol);
  put_fn(boot_services, bs::locate_handle.off64, &locate_handle);
  put_fn(boot_services, bs::install_configuration_table.off64, &install_configuration_table);
  put_fn(boot_services, bs::exit.off64, &exit_image);
  put_fn(boot_services, bs::exit_boot_services.off64, &exit_boot_services);
  put_fn(boot_services, bs::locate_protocol.off64, &locate_protocol);
  put_fn(con_out, efi_text_output::output_string.off64, &output_string);

  put64(system_table, efi_system_table::signature.off64, efi::system_table_signature);
  const u32 revision = 0x20046;  // UEFI 2.70
  std::memcpy(system_table + efi_system_table::revision.off64, &revision, 4);
  put64(system_table, efi_system_table::firmware_vendor.off64, reinterpret_cast<u64>(vendor.c_str()));
  put64(system_table, efi_system_table::con_out.off64, reinterpret_cast<u64>(con_out));
  put64(system_table, efi_system_table::boot_services.off64, reinterpret_cast<u64>(boot_services));
  set_load_options_utf16(u"", false);
}

firmware::~firmware() {
  for (void* p : live_pools) std::free(p);
  for (void* p : host_pages) std::free(p);
}

void firmware::set_load_options_utf16(const std::u16string& text, bool with_terminator) {
  load_options.assign(reinterpret_cast<const u8*>(text.data()),
                      reinterpret_cast<const u8*>(text.data()) + 2 * text.size());
  if (with_terminator) load_options.insert(load_options.end(), {0, 0});
  const u64 p = load_options.empty() ? 0 : reinterpret_cast<u64>(load_options.data());
  const u32 n = static_cast<u32>(load_options.size());
  put64(loaded_image, efi_loaded_image::load_options.off64, p);
  std::memcpy(loaded_image + efi_loaded_image::load_options_size.off64, &n, 4);
}

void firmware::add_config_table(const efi_guid& guid, void* table) {
  config_tables[guid_key(&guid)] = table;
  // The system table names a fresh array of 24-byte entries.
  config_entries.assign(24 * config_tables.size(), 0);
  size_t i = 0;
  for (const auto& [k, t] : config_tables) {
    std::memcpy(config_entries.data() + 24 * i, k.data(), 16);
    put64(config_entries.data(), static_cast<u16>(24 * i + 16), reinterpret_cast<u64>(t));
    ++i;
  }
  put64(system_table, efi_system_table::number_of_table_entries.off64, config_tables.size());
  put64(system_table, efi_system_table::configuration_table.off64,
        reinterpret_cast<u64>(config_entries.data()));
}

void* firmware::config_table(const efi_guid& guid) const {
  auto it = config_tables.find(guid_key(&guid));
  return it == config_tables.end() ? nullptr : it->second;
}

std::string firmware::console_text() const {
  std::string out;
  for (size_t i = 0; i < console.size(); ++i) {
    const char16_t c = console[i];
    if (c == u'\r' && i + 1 < console.size() && console[i + 1] == u'\n') continue;
    out += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  return out;
}

firmware& fw() { return *current; }

firmware& make() {
  current = std::make_unique<firmware>();
  stub_system_table = current->system_table_address();
  native_firmware_flag = 1;
  return *current;
}

efi_memory_descriptor descriptor(u32 type, u64 start, u64 pages, u64 attribute) {
  return {type, 0, start, 0, pages, attribute};
}

}  // namespace fake_efi

// The machine operations of image/efi-stub/bare, for the host.
extern "C" {
void stub_clear_zero_memory() { fake_efi_platform::zero_memory_clears++; }
[[noreturn]] void efi_enter_kernel(u64 entry, boot_param_block* block) {
  throw fake_efi::kernel_entered{entry, block};
}
efi_status firmware_call32(u32 function, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6,
                           u64 a7) {
  const fake_efi_platform::call32 c{function, {a0, a1, a2, a3, a4, a5, a6, a7}};
  fake_efi_platform::call32_log.push_back(c);
  return fake_efi_platform::call32_handler ? fake_efi_platform::call32_handler(c) : efi::unsupported;
}
}
