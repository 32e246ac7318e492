#include "image/efi-stub/later_services.h"

#include "image/efi-stub/load_options.h"
#include "image/efi-stub/options.h"

// Minimal forms: no firmware call, no allocation, nothing printed.

extern "C" {

// The kernel is entered with the firmware's paging.
efi_status efi_setup_5level_paging() { return efi::success; }
void apply_paging_level_switch() {}

// Firmware that maps all memory executable needs nothing here.
efi_status make_range_executable(u64, u64) { return efi::success; }

}

