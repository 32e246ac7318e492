#include "image/efi-stub/device_records.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/record_chain.h"

namespace {

// Only one firmware vendor has the protocol. Unit by unit, so a shorter vendor text is
// never read past its terminator.
bool vendor_keeps_properties() {
  const u64 vendor = fw_read_ptr(stub_system_table, efi_system_table::firmware_vendor);
  if (!vendor) return false;
  static constexpr char16_t expected[] = u"Apple";
  for (u64 i = 0; i < sizeof expected / 2; ++i) {
    u16 unit;
    __builtin_memcpy(&unit, reinterpret_cast<const void*>(vendor + 2 * i), 2);
    if (unit != expected[i]) return false;
  }
  return true;
}

efi_status read_properties(u64 protocol, void* buffer, u32* size) {
  return efi_call_member(protocol, efi_device_properties::get_all, protocol, buffer, size);
}

// A blob that keeps growing is given up after this many reads.
constexpr int max_reads = 8;

}  // namespace

extern "C" void record_device_properties(boot_param_block* block) {
  if (!vendor_keeps_properties()) return;
  u64 protocol = 0;
  if (efi::failed(efi_locate_protocol(&efi_guids::device_properties, &protocol)) || !protocol)
    return;
  if (fw_read_ptr(protocol, efi_device_properties::version) != device_properties_version) {
    stub_log_printf("\0013ERROR: Unsupported properties proto version\n");
    return;
  }
  u32 size = 0;
  read_properties(protocol, nullptr, &size);
  for (int reads = 0; size && reads < max_reads; ++reads) {
    const u32 room = size;
    void* memory = nullptr;
    if (efi::failed(
            efi_allocate_pool(efi::loader_data, sizeof(boot_data_record) + u64{room}, &memory))) {
      stub_log_printf("\0013ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    auto* rec = static_cast<boot_data_record*>(memory);
    const efi_status s = read_properties(protocol, rec->payload, &size);
    // Only a blob the firmware says it wrote, and that fits, goes to the kernel.
    if (s == efi::success && size <= room) {
      u64 tail = 0;
      if (!boot_data_tail(block, &tail)) {
        efi_free_pool(rec);
        return;
      }
      rec->record_type = bd_device_properties;
      rec->payload_len = size;
      boot_data_link(block, &tail, rec);
      return;
    }
    efi_free_pool(rec);
    // The blob grew since the size was asked: read again into a larger buffer. Any other
    // answer, or "too small" for a size that fits, ends it.
    if (s != efi::buffer_too_small || size <= room) return;
  }
}
