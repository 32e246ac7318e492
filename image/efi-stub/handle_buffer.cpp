#include "image/efi-stub/handle_buffer.h"

#include "image/efi-stub/firmware.h"

located_handles locate_handles(const efi_guid* protocol) {
  located_handles h;
  u64 size = 0;
  efi_status s = efi_locate_handle(efi::by_protocol, protocol, &size, nullptr);
  // "Too small" with nothing to hold is no answer to build a buffer on.
  if (s != efi::buffer_too_small || size < fw_uintn_size()) {
    h.failed = handle_step::probe;
    h.status = s == efi::buffer_too_small ? efi::not_found : s;
    return h;
  }
  void* buffer = nullptr;
  s = efi_allocate_pool(efi::loader_data, size, &buffer);
  if (efi::failed(s)) {
    h.failed = handle_step::allocate;
    h.status = s;
    return h;
  }
  u64 filled = size;
  s = efi_locate_handle(efi::by_protocol, protocol, &filled, buffer);
  if (efi::failed(s)) {
    efi_free_pool(buffer);
    h.failed = handle_step::locate;
    h.status = s;
    return h;
  }
  // Only what both the buffer and the answer cover is read.
  h.buffer = buffer;
  h.count = (filled < size ? filled : size) / fw_uintn_size();
  return h;
}

u64 handle_at(const located_handles& h, u64 index) { return fw_read_uintn_at(h.buffer, index); }

void release_handles(located_handles& h) {
  if (h.buffer) efi_free_pool(h.buffer);
  h.buffer = nullptr;
  h.count = 0;
}
