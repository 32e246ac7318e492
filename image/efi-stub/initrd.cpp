#include "image/efi-stub/initrd.h"

#include "image/efi-stub/alloc.h"
#include "image/efi-stub/file_load.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/options.h"
#include "image/efi-stub/tpm.h"

namespace {

// A vendor media node naming the initrd, then the end of the path.
struct initrd_device_path {
  u8 type, subtype;
  u16 length;
  efi_guid vendor;
  u8 end_type, end_subtype;
  u16 end_length;
} __attribute__((packed));
static_assert(sizeof(initrd_device_path) == 24);
static_assert(__builtin_offsetof(initrd_device_path, vendor) == 4);
static_assert(__builtin_offsetof(initrd_device_path, end_type) == 20);

constexpr initrd_device_path initrd_media_device_path = {
    0x04, 0x03, 20, efi_guids::initrd_media, 0x7F, 0xFF, 4};

constexpr u16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

struct loaded {
  u64 base = 0;
  u64 length = 0;     // what the provider delivered
  u64 allocated = 0;  // bytes the pages were allocated for; freed by this
};

// A status from the LoadFile2 way: `fall_back` when no provider (or no memory below the
// limit) was found and the "initrd=" files may be tried.
struct lf2_result {
  efi_status status;
  bool fall_back;
};

lf2_result load_from_provider(u64 hard_limit, loaded* out) {
  u64 dp = addr(&initrd_media_device_path);
  u64 handle = 0;
  efi_status s = efi_call_boot(efi_boot_services::locate_device_path, &efi_guids::load_file2,
                               efi_out_of(&dp), efi_out_of(&handle));
  if (efi::failed(s)) return {s, true};
  u64 lf2 = 0;
  s = efi_call_boot(efi_boot_services::handle_protocol, handle, &efi_guids::load_file2,
                    efi_out_of(&lf2));
  if (efi::failed(s)) return {s, true};

  u64 size = 0;
  s = efi_call_member(lf2, efi_load_file2::load_file, lf2, dp, 0, efi_out_of(&size), 0);
  if (s != efi::buffer_too_small) return {efi::load_error, false};

  // An empty initrd still gets a page, so that the firmware is never asked for none.
  const u64 allocated = size ? size : 1;
  u64 base = 0;
  s = alloc_pages_below(allocated, &base, hard_limit);
  if (efi::failed(s)) return {s, true};

  // The provider may rewrite the size on the second answer: the pages keep the size they were
  // allocated for, and a delivery larger than that has run past them.
  u64 delivered = size;
  s = efi_call_member(lf2, efi_load_file2::load_file, lf2, dp, 0, efi_out_of(&delivered), base);
  if (efi::failed(s) || delivered > size) {
    free_page_range(allocated, base);
    return {efi::load_error, false};
  }
  *out = {base, delivered, allocated};
  stub_log_printf("\0016Loaded initrd from ZEVOL_EFI_INITRD_MEDIA_GUID device path\n");
  if (delivered && tcg2_measure_data(base, delivered, tpm_event_initrd) == efi::success)
    stub_log_printf("\0016Measured initrd data into PCR 9\n");
  return {efi::success, false};
}

efi_status publish(const loaded& initrd, initrd_location_table** out) {
  u64 table = 0;
  efi_status s = efi_call_boot(efi_boot_services::allocate_pool, efi::loader_data,
                               sizeof(initrd_location_table), efi_out_of(&table));
  if (efi::failed(s)) {
    free_page_range(initrd.allocated, initrd.base);
    return s;
  }
  auto* t = reinterpret_cast<initrd_location_table*>(table);
  t->initrd_start = initrd.base;
  t->initrd_length = initrd.length;
  s = efi_call_boot(efi_boot_services::install_configuration_table, &efi_guids::initrd_media,
                    table);
  if (efi::failed(s)) {
    efi_call_boot(efi_boot_services::free_pool, table);
    free_page_range(initrd.allocated, initrd.base);
    return s;
  }
  if (out) *out = t;
  return efi::success;
}

efi_status failed_with(efi_status s) {
  stub_log_printf("\0013ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(s));
  return s;
}

}  // namespace

extern "C" efi_status fetch_initrd(u64 image, u64 soft_limit, u64 hard_limit,
                                   initrd_location_table** out) {
  if (stub_opt_noinitrd) return efi::success;

  loaded initrd;
  const lf2_result r = load_from_provider(hard_limit, &initrd);
  if (!r.fall_back && efi::failed(r.status)) return failed_with(r.status);
  if (r.fall_back) {
    if (r.status != efi::not_found) return failed_with(r.status);
    // The file way reads the 64-bit loaded image only.
    if (!native_firmware_flag || !image) return efi::success;
    u64 base = 0, size = 0;
    const efi_status s = load_files_from_options(image, initrd_option, sizeof initrd_option,
                                                 soft_limit, hard_limit, &base, &size);
    if (s == efi::unsupported || s == efi::not_ready) return efi::success;
    if (efi::failed(s)) return failed_with(s);
    stub_log_printf("\0016Loaded initrd from command line option\n");
    initrd = {base, size, size};
  }
  const efi_status s = publish(initrd, out);
  return efi::failed(s) ? failed_with(s) : s;
}
