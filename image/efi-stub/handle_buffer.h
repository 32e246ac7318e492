#pragma once
// The handles that carry a protocol, as LocateHandle(ByProtocol) hands them: a size probe, a
// pool buffer, the real call. The handles are UINTN-sized, 8 or 4 bytes by firmware width.
#include "image/efi-stub/efi.h"

enum class handle_step { done, probe, allocate, locate };

struct located_handles {
  void* buffer = nullptr;  // pool memory, null unless the walk got to the end
  u64 count = 0;
  handle_step failed = handle_step::done;  // where it stopped short
  efi_status status = efi::success;        // the failing call's answer
};

located_handles locate_handles(const efi_guid* protocol);
u64 handle_at(const located_handles& h, u64 index);
void release_handles(located_handles& h);
