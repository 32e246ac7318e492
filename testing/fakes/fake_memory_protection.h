#pragma once
// Fakes of the two firmware interfaces that change memory protection, on top of the fake
// firmware: EFI_MEMORY_ATTRIBUTE_PROTOCOL (installed on a handle of its own, for LocateProtocol)
// and the DXE services table's memory-space calls (installed as a configuration table). Both
// serve either firmware width; they record every call and answer with scripted statuses.
#include <deque>
#include <functional>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_efi {

struct attribute_call {
  bool set;  // SetMemoryAttributes, else ClearMemoryAttributes
  u64 base, length, attributes;
  bool operator==(const attribute_call&) const = default;
};

struct memory_attribute_fake {
  u64 record = 0;
  std::vector<attribute_call> calls;
  // Answers in order; when a queue runs out the call succeeds.
  std::deque<efi_status> set_status, clear_status;
};

// The fake stays valid for the whole test program; its functions serve only the firmware f.
memory_attribute_fake& add_memory_attribute(firmware& f);

// One EFI_GCD_MEMORY_SPACE_DESCRIPTOR.
struct gcd_descriptor {
  u64 base, length, attributes;
  u32 type;  // 2: system memory, 3: memory-mapped I/O
};
inline constexpr u32 gcd_system_memory = 2;
inline constexpr u32 gcd_mmio = 3;

struct space_call {
  u64 base, length, attributes;
  bool operator==(const space_call&) const = default;
};

struct dxe_fake {
  u64 table = 0;
  // GetMemorySpaceDescriptor answers with the first descriptor that holds the address (or,
  // for one of length 0, starts at it); none: EFI_NOT_FOUND.
  std::vector<gcd_descriptor> space;
  // Replaces that search: true with *out filled, false for EFI_NOT_FOUND.
  std::function<bool(u64 address, gcd_descriptor* out)> lookup;
  std::vector<u64> lookups;
  std::vector<space_call> set_calls;
  std::deque<efi_status> set_status;  // in order; then success
  // A walk that does not end is cut off here (answered EFI_DEVICE_ERROR) and flagged.
  size_t lookup_limit = 64;
  bool runaway = false;
};

dxe_fake& add_dxe_services(firmware& f);

}  // namespace fake_efi
