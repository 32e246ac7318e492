#pragma once
// The kernel's initrd under UEFI: from a LoadFile2 provider on the initrd media device path,
// else from "initrd=" files, published as a configuration table the kernel finds by GUID.
#include "image/efi-stub/efi.h"

// What the initrd loader installs for the kernel.
struct initrd_location_table {
  u64 initrd_start;
  u64 initrd_length;
};
static_assert(sizeof(initrd_location_table) == 16);

extern "C" {
// image: the loaded-image protocol, or 0 after a handover entry. On success *table is the
// installed table, or left alone when no initrd was loaded.
efi_status fetch_initrd(u64 image, u64 soft_limit, u64 hard_limit, initrd_location_table** table);
}
