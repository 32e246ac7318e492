#include "image/efi-stub/secure_boot.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/format/param_block.h"

efi_status read_firmware_variable(const char16_t* name, const efi_guid* vendor, u32* attributes,
                                  u64* size, void* data) {
  return efi_call_runtime(efi_runtime_services::get_variable, name, vendor, attributes,
                          efi_out_of(size), data);
}

namespace {

// A one-byte variable; a longer one answers EFI_BUFFER_TOO_SMALL.
efi_status read_byte(const char16_t* name, const efi_guid* vendor, u32* attributes, u8* value) {
  u64 size = 1;
  return read_firmware_variable(name, vendor, attributes, &size, value);
}

}  // namespace

extern "C" u8 detect_secure_boot_state() {
  u8 enforced = 0;
  const efi_status s = read_byte(u"SecureBoot", &efi_guids::global_variable, nullptr, &enforced);
  if (s == efi::not_found) return secure_boot::disabled;
  if (s != efi::success) {
    stub_log_printf("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot::indeterminate;
  }
  // A failed read counts as 0, whatever the firmware left in the byte.
  u8 setup_mode = 0;
  if (read_byte(u"SetupMode", &efi_guids::global_variable, nullptr, &setup_mode) != efi::success)
    setup_mode = 0;
  if (enforced == 0 || setup_mode == 1) return secure_boot::disabled;
  // "Validation off" counts only from a volatile variable: a stored one could have been left
  // by a running system for the next boot.
  u8 mok_state = 0;
  u32 attributes = 0;
  if (read_byte(u"MokSBStateRT", &efi_guids::mok_variable, &attributes, &mok_state) ==
          efi::success &&
      !(attributes & efi::variable_non_volatile) && mok_state == 1)
    return secure_boot::disabled;
  stub_log_printf("\0016UEFI Secure Boot is enabled.\n");
  return secure_boot::enabled;
}

extern "C" void request_memory_overwrite() {
  const char16_t* name = u"MemoryOverwriteRequestControl";
  u64 size = 0;
  if (read_firmware_variable(name, &efi_guids::memory_only_reset_control, nullptr, &size,
                             nullptr) == efi::not_found)
    return;
  // Whatever the firmware answers, the boot goes on.
  const u8 clear_at_reset = 1;
  const u32 attributes = efi::variable_non_volatile | efi::variable_bootservice_access |
                         efi::variable_runtime_access;
  efi_call_runtime(efi_runtime_services::set_variable, name,
                   &efi_guids::memory_only_reset_control, attributes, u64{1}, &clear_at_reset);
}
