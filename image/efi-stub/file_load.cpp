#include "image/efi-stub/file_load.h"

#include "image/efi-stub/alloc.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/load_options.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/option_names.h"
#include "image/efi-stub/options.h"
#include "image/runtime/string.h"

static_assert(file_info_name_offset + 2 * option_name_units == file_info_buffer_size);

namespace {

constexpr u64 read_mode = 1;

// Pages a block of `bytes` takes; the caller has made sure the rounding cannot wrap.
constexpr u64 pages_of(u64 bytes) { return (bytes + efi::page_size - 1) / efi::page_size; }

struct loaded_files {
  u64 volume = 0;
  u64 block = 0;
  u64 total = 0;  // bytes in the block; its pages are pages_of(total)
};

efi_status open_volume(u64 image, u64* volume) {
  const u64 device = fw_read_ptr(image, efi_loaded_image::device_handle);
  u64 fs = 0;
  efi_status s = efi_call_boot(efi_boot_services::handle_protocol, device,
                               &efi_guids::simple_file_system, efi_out_of(&fs));
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: Failed to handle fs_proto\n");
    return s;
  }
  s = efi_call_member(fs, efi_simple_file_system::open_volume, fs, efi_out_of(volume));
  if (efi::failed(s)) stub_log_printf("\0013ERROR: Failed to open volume\n");
  return s;
}

void close(u64 file) { efi_call_member(file, efi_file::close, file); }

// Makes room for new_total bytes: a larger block below the soft limit if it has room, else
// below the hard one, holding what was read so far.
efi_status grow_block(loaded_files* f, u64 new_total, u64 soft_limit, u64 hard_limit) {
  u64 block = 0;
  efi_status s;
  if (soft_limit < hard_limit) {
    s = alloc_pages_below(new_total, &block, soft_limit);
    if (s == efi::out_of_resources) s = alloc_pages_below(new_total, &block, hard_limit);
  } else {
    s = alloc_pages_below(new_total, &block, hard_limit);
  }
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: Failed to allocate memory for files\n");
    return s;
  }
  if (f->block) {
    memcpy(reinterpret_cast<void*>(block), reinterpret_cast<const void*>(f->block), f->total);
    free_page_range(f->total, f->block);
  }
  f->block = block;
  return efi::success;
}

// Reads size bytes of file to dest in pieces. A Read that reports success without progress,
// or more than it was asked for, would loop forever or run past the block: a read failure.
efi_status read_whole(u64 file, u64 dest, u64 size) {
  const u64 piece = stub_opt_nochunk ? size : file_read_piece;
  while (size) {
    const u64 asked = size < piece ? size : piece;
    u64 n = asked;
    efi_status s = efi_call_member(file, efi_file::read, file, efi_out_of(&n), dest);
    if (!efi::failed(s) && (n == 0 || n > asked)) s = efi::load_error;
    if (efi::failed(s)) {
      stub_log_printf("\0013ERROR: Failed to read file\n");
      return s;
    }
    dest += n;
    size -= n;
  }
  return efi::success;
}

// Opens the file named in info's name area and appends it to the block.
efi_status append_file(loaded_files* f, u8* info, u64 soft_limit, u64 hard_limit) {
  u16* name = reinterpret_cast<u16*>(info + file_info_name_offset);
  u64 file = 0;
  efi_status s = efi_call_member(f->volume, efi_file::open, f->volume, efi_out_of(&file), name,
                                 efi_u64{read_mode}, efi_u64{0});
  if (efi::failed(s)) {
    // "%ls" reads UTF-16 units here; the cast only satisfies the format check.
    stub_log_printf("\0013ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t*>(name));
    return s;
  }
  u64 info_size = file_info_buffer_size;
  s = efi_call_member(file, efi_file::get_info, file, &efi_guids::file_info,
                      efi_out_of(&info_size), info);
  if (efi::failed(s)) {
    stub_log_printf("\0013ERROR: Failed to get file info\n");
    close(file);
    return s;
  }
  u64 size;
  memcpy(&size, info + 8, sizeof size);

  // A total past the address space (or past its last whole page) names no block that can exist.
  const u64 new_total = f->total + size;
  if (new_total < f->total || new_total > ~0ull - (efi::page_size - 1)) {
    stub_log_printf("\0013ERROR: Failed to allocate memory for files\n");
    close(file);
    return efi::out_of_resources;
  }
  if (pages_of(new_total) > pages_of(f->total)) {
    s = grow_block(f, new_total, soft_limit, hard_limit);
    if (efi::failed(s)) {
      close(file);
      return s;
    }
  }
  s = read_whole(file, f->block + f->total, size);
  // The block now has the pages of the new total, whatever was read into it.
  f->total = new_total;
  close(file);
  return s;
}

}  // namespace

efi_status load_files_from_options(u64 image, const u16* option, u32 option_bytes, u64 soft_limit,
                                   u64 hard_limit, u64* address, u64* size) {
  if (!address || !size) return efi::invalid_parameter;
  const void* options = reinterpret_cast<const void*>(fw_read_ptr(image, efi_loaded_image::load_options));
  u32 bytes = fw_read_u32(image, efi_loaded_image::load_options_size);
  unwrap_efi_load_option(&options, &bytes);
  option_text rest{static_cast<const u8*>(options), options ? bytes / 2u : 0u};

  alignas(8) u8 info[file_info_buffer_size];
  u16* name = reinterpret_cast<u16*>(info + file_info_name_offset);
  loaded_files f;
  efi_status s = efi::success;
  while (next_option_name(&rest, option, option_bytes / 2, name)) {
    if (!f.volume) {
      s = open_volume(image, &f.volume);
      if (efi::failed(s)) return s;
    }
    s = append_file(&f, info, soft_limit, hard_limit);
    if (efi::failed(s)) break;
  }
  if (f.volume) close(f.volume);
  if (efi::failed(s)) {
    free_page_range(f.total, f.block);
    return s;
  }
  *address = f.block;
  *size = f.total;
  return f.total ? efi::success : efi::not_ready;
}
