#pragma once
// The one place where 64-bit and 32-bit firmware differ: reading firmware records and calling
// firmware services. Every other part of the stub calls through here, naming a member by its
// efi_member and passing each argument in a type that says how it crosses:
//   integers, enums, handles, pointers  UINTN or pointer: one slot (32 bits in mixed mode)
//   efi_u64{v}                          UINT64 / EFI_PHYSICAL_ADDRESS: one 64-bit slot, or two
//                                       32-bit slots, low half first
//   efi_out_of(&v)                      a UINTN or pointer the firmware writes (or reads and
//                                       writes) in its own width, held here as a u64
//   plain u64* / u32*                   out-parameters of the same size in both widths
//                                       (EFI_PHYSICAL_ADDRESS, UINT64, UINT32)
// Every status comes back in the 64-bit form.
#include "image/efi-stub/efi.h"

extern "C" {
// 1: 64-bit firmware or a 64-bit entry; 0: 32-bit firmware, cleared by the 32-bit entries.
extern u8 native_firmware_flag;
extern u64 stub_system_table;

// Calls a 32-bit firmware function with eight 32-bit stack slots, each argument truncated to
// its low half. It returns the firmware's EAX zero-extended: widening the status is the
// layer's job (status_from32), so the thunk stays a mode switch and nothing more. A thunk
// that widened anyway would still be read right, as status_from32 folds first.
efi_status firmware_call32(u32 function, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6,
                           u64 a7);

[[noreturn]] void firmware_exit(efi_handle image, efi_status status);
}

// A UINT64 argument: the 32-bit convention gives it two slots.
struct efi_u64 {
  u64 value;
};

// A UINTN or pointer the firmware writes through: in mixed mode it writes only the low four
// bytes, so the layer clears the upper four before the call (the low four stay, for in/out
// sizes) and the variable ends up holding the zero-extended value.
struct efi_out {
  u64* p;
};
constexpr efi_out efi_out_of(u64* p) { return {p}; }
// For pointer results the caller keeps as pointers (the stub is 64-bit code).
inline efi_out efi_out_of(void** p) { return {reinterpret_cast<u64*>(p)}; }

// A 32-bit status with the error bit moved to bit 63. The value is folded first, so both the
// thunk's zero-extended EAX and an already widened status give the same result.
constexpr efi_status status_from32(u64 v) {
  const u32 s = static_cast<u32>(v) | static_cast<u32>(v >> 32);
  return (u64{s} & 0x7FFFFFFF) | (u64{s >> 31} << 63);
}
// The 32-bit form of a status: the error bit becomes bit 31.
constexpr u32 status_to32(efi_status s) { return static_cast<u32>(s) | static_cast<u32>(s >> 32); }

// Readers of firmware records, in the layout of the firmware at hand: a pointer, handle or
// UINTN member (8 or 4 bytes), a u32 member, a u64 member (8 bytes in both).
u64 fw_read_ptr(u64 record, efi_member m);
u32 fw_read_u32(u64 record, efi_member m);
u64 fw_read_u64(u64 record, efi_member m);
u64 fw_boot_services();
u64 fw_runtime_services();

// The system table's configuration-table array, whose entry size depends on the firmware.
u64 fw_config_table_count();
// False past the end; else the entry's GUID and table address.
bool fw_config_entry(u64 index, efi_guid* guid, u64* table);

// Arrays of UINTN-sized elements the firmware fills (LocateHandle's handles, WaitForEvent's
// events): the element size, and element `index` zero-extended.
u64 fw_uintn_size();
u64 fw_read_uintn_at(const void* array, u64 index);

namespace efi_call_detail {

template <typename T>
constexpr int slots32 = 1;
template <>
inline constexpr int slots32<efi_u64> = 2;

// The argument as one 64-bit value (integers, enums, pointers, UINT64).
template <typename T>
u64 word(T v) {
  return static_cast<u64>(v);
}
template <typename T>
u64 word(T* p) {
  return reinterpret_cast<u64>(p);
}
inline u64 word(decltype(nullptr)) { return 0; }
inline u64 word(efi_u64 v) { return v.value; }
inline u64 word(efi_out o) { return reinterpret_cast<u64>(o.p); }

template <typename T>
void put32(u64* slots, int& n, T v) {
  slots[n++] = word(v);
}
inline void put32(u64* slots, int& n, efi_u64 v) {
  slots[n++] = v.value & 0xFFFFFFFF;
  slots[n++] = v.value >> 32;
}

// A UINTN argument above 4 GiB cannot reach 32-bit firmware: truncated, a size or count would
// silently shrink. Pointers and UINT64 values are not integers here.
template <typename T>
bool fits32(T v) {
  return static_cast<u64>(v) <= 0xFFFFFFFF;
}
template <typename T>
bool fits32(T*) {
  return true;
}
inline bool fits32(decltype(nullptr)) { return true; }
inline bool fits32(efi_u64) { return true; }
inline bool fits32(efi_out) { return true; }

template <typename T>
void clear_upper32(T) {}
inline void clear_upper32(efi_out o) {
  if (o.p) *o.p &= 0xFFFFFFFF;
}

template <typename... A>
efi_status call64(u64 function, A... args) {
  using fn = efi_status(__attribute__((ms_abi)) *)(decltype(word(args))...);
  return reinterpret_cast<fn>(function)(word(args)...);
}

template <typename... A>
efi_status call32(u64 function, A... args) {
  static_assert((slots32<A> + ... + 0) <= 8, "a 32-bit firmware call takes at most eight slots");
  if (!(fits32(args) && ...)) return efi::invalid_parameter;
  u64 s[8] = {};
  int n = 0;
  (put32(s, n, args), ...);
  (clear_upper32(args), ...);
  return status_from32(
      firmware_call32(static_cast<u32>(function), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]));
}

}  // namespace efi_call_detail

// Calls the function stored in `record` at member m with exactly `args` (a protocol member
// takes its record as the first argument: pass it). A missing record or an empty member is
// the firmware's fault and answers EFI_UNSUPPORTED instead of a jump to address 0.
template <typename... A>
efi_status efi_call_member(u64 record, efi_member m, A... args) {
  if (!record) return efi::unsupported;
  const u64 f = fw_read_ptr(record, m);
  if (!f) return efi::unsupported;
  return native_firmware_flag ? efi_call_detail::call64(f, args...)
                              : efi_call_detail::call32(f, args...);
}

template <typename... A>
efi_status efi_call_boot(efi_member m, A... args) {
  return efi_call_member(fw_boot_services(), m, args...);
}

template <typename... A>
efi_status efi_call_runtime(efi_member m, A... args) {
  return efi_call_member(fw_runtime_services(), m, args...);
}

// The boot services the stub's core uses, by name.
efi_status efi_allocate_pages(u32 kind, u32 memory_type, u64 pages, u64* address);
efi_status efi_free_pages(u64 address, u64 pages);
efi_status efi_get_memory_map(u64* size, void* map, u64* key, u64* descriptor_size,
                              u32* descriptor_version);
efi_status efi_allocate_pool(u32 memory_type, u64 size, void** buffer);
efi_status efi_free_pool(void* buffer);
efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, u64* interface);
efi_status efi_locate_handle(u32 search, const efi_guid* protocol, u64* size, void* buffer);
efi_status efi_install_configuration_table(const efi_guid* guid, void* table);
efi_status efi_exit_boot_services(efi_handle image, u64 map_key);
efi_status efi_locate_protocol(const efi_guid* protocol, u64* interface);
efi_status efi_exit(efi_handle image, efi_status status);
// OutputString of the system table's ConOut; the status is the caller's to ignore.
efi_status efi_output_string(const u16* text);
