#include "image/efi-stub/exec_ranges.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/stub_main.h"

namespace {

constexpr u32 gcd_system_memory = 2;

efi_status protect_with_attributes(u64 base, u64 length) {
  const u64 p = stub_memory_attribute;
  efi_status s = efi_call_member(p, efi_memory_attribute::set_memory_attributes, p, efi_u64{base},
                                 efi_u64{length}, efi_u64{efi::memory_ro});
  if (efi::failed(s)) {
    stub_log_printf("\0014WARNING: Failed to set EFI_MEMORY_RO attribute\n");
    return s;
  }
  s = efi_call_member(p, efi_memory_attribute::clear_memory_attributes, p, efi_u64{base},
                      efi_u64{length}, efi_u64{efi::memory_xp});
  if (efi::failed(s)) {
    stub_log_printf("\0014WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
    return s;
  }
  return efi::success;
}

// Walks the memory-space descriptors from start on and makes protected system memory plain
// write-back memory. Nothing here fails the caller.
void unprotect_with_dxe(u64 start, u64 limit, u64 base, u64 end) {
  const u64 dxe = stub_dxe_services;
  // Large enough for the descriptor in either width.
  alignas(8) u8 d[sizeof(efi_layout::gcd_memory_descriptor<u64>)];
  const u64 dp = reinterpret_cast<u64>(d);
  for (u64 a = start; a < limit;) {
    __builtin_memset(d, 0, sizeof d);
    if (efi::failed(efi_call_member(dxe, efi_dxe_services::get_memory_space_descriptor,
                                    efi_u64{a}, d)))
      return;
    const u64 d_base = fw_read_u64(dp, efi_gcd_memory_descriptor::base_address);
    const u64 d_length = fw_read_u64(dp, efi_gcd_memory_descriptor::length);
    const u64 d_end = d_base + d_length;
    // A descriptor that does not hold a (of length 0, or wrapping past the top) would keep
    // the walk where it is forever, or make the range below negative.
    if (d_base > a || d_end <= a) return;
    const u64 next = d_end;
    const u64 attributes = fw_read_u64(dp, efi_gcd_memory_descriptor::attributes);
    if (fw_read_u32(dp, efi_gcd_memory_descriptor::gcd_memory_type) == gcd_system_memory &&
        (attributes & (efi::memory_ro | efi::memory_xp))) {
      const u64 lo = d_base > base ? d_base : base;
      const u64 hi = d_end < end ? d_end : end;
      const efi_status s = efi_call_member(dxe, efi_dxe_services::set_memory_space_attributes,
                                           efi_u64{lo}, efi_u64{hi - lo}, efi_u64{efi::memory_wb});
      if (efi::failed(s)) {
        stub_log_printf("\0014WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                        static_cast<unsigned long>(lo), static_cast<unsigned long>(hi),
                        static_cast<unsigned long>(s));
        return;
      }
    }
    a = next;
  }
}

}  // namespace

extern "C" efi_status make_range_executable(u64 start, u64 size) {
  if (size == 0) return efi::success;
  // A range whose last page is the top of the address space has no end to round to.
  if (start + size < start || ((start + size - 1) | 0xFFF) == ~0ull) return efi::invalid_parameter;
  const u64 base = start & ~u64{0xFFF};
  const u64 end = ((start + size - 1) | 0xFFF) + 1;
  if (stub_memory_attribute) return protect_with_attributes(base, end - base);
  if (stub_dxe_services) unprotect_with_dxe(start, start + size, base, end);
  return efi::success;
}
