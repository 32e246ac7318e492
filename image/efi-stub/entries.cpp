/*
 * Takes control from the firmware, builds a boot parameter block with the command line in it, and
 * passes both on to efi_stub_entry. The system table's signature is checked before any protocol is
 * asked for, and the loaded image found next supplies the command line. A failure on the way
 * leaves through firmware_exit with a status.
 */
#include "image/efi-stub/entries.h"

#include "image/efi-stub/alloc.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/load_options.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/stub_main.h"
#include "image/runtime/string.h"

extern "C" {
u64 stub_loaded_image;
}

namespace {
constexpr u32 pe_block_initrd_limit = 0x7FFFFFFF;
}

extern "C" [[gnu::ms_abi]] efi_status pe_image_entry(efi_handle image, u64 system_table) {
  // In mixed mode the firmware's PE loader has cleared it and the 32-bit entry's state
  // lives there already.
  if (native_firmware_flag) stub_clear_zero_memory();
  stub_system_table = system_table;
  if (fw_read_u64(system_table, efi_system_table::signature) != efi::system_table_signature)
    firmware_exit(image, efi::invalid_parameter);

  // Must come after the clearing above, since stub_loaded_image is itself zero-initialised memory
  // and would be wiped.
  efi_status s = efi_handle_protocol(image, &efi_guids::loaded_image, &stub_loaded_image);
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    firmware_exit(image, s);
  }

  u64 block_addr = 0;
  s = alloc_pages_below(sizeof(boot_param_block), &block_addr, ~0ull);
  if (efi::failed(s)) firmware_exit(image, s);
  auto* block = reinterpret_cast<boot_param_block*>(block_addr);
  memset(block, 0, sizeof *block);
  block->header.loader_id = hdr::loader_id_efi_stub;
  block->header.root_readonly = hdr::root_readonly;
  block->header.video_mode_request = hdr::video_mode_request;
  block->header.initrd_limit = pe_block_initrd_limit;

  int size = 0;
  const char* cmdline = cmdline_from_load_options(stub_loaded_image, &size);
  if (!cmdline) {
    free_page_range(sizeof(boot_param_block), block_addr);
    firmware_exit(image, efi::out_of_resources);
  }
  const u64 c = reinterpret_cast<u64>(cmdline);
  // The address is split over two 32-bit fields: 0x123456000 is stored as 0x23456000 here and 1 in
  // the high part.
  block->header.cmdline_addr_lo = static_cast<u32>(c);
  block->cmdline_addr_hi = static_cast<u32>(c >> 32);
  efi_stub_entry(image, system_table, block);
}
