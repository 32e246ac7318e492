#pragma once
// A simple file system and its file protocol on a handle of the fake firmware, in either width.
// Files are found by the exact name Open is given; each can be scripted to misbehave as a
// firmware's driver might (short reads, a FileSize that promises more than the file holds, a
// failing GetInfo or Read). What the stub asked is recorded, and open handles are counted so
// that a test can check every one was closed.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_efi {

struct fake_file {
  std::vector<u8> data = {};
  u64 reported_size = ~0ull;  // FileSize in GetInfo; all ones: the data's size
  u64 read_limit = 0;         // the most one Read delivers (0: what it was asked for)
  bool over_report = false;   // Read reports one byte more than it delivered
  efi_status get_info_status = efi::success;
  int fail_read = -1;  // this Read call (counted from 0 per open) fails with read_status
  efi_status read_status = efi::device_error;
};

struct file_system_fake {
  // Installs the file system protocol on `device`.
  file_system_fake(firmware& f, u64 device);

  std::map<std::u16string, fake_file> files;
  std::deque<efi_status> open_volume_answers;  // scripted OpenVolume statuses, then success

  // What the stub did.
  int volumes_opened = 0;
  std::vector<std::u16string> opened;  // every name Open was given, found or not
  std::vector<u64> open_modes, open_attributes;
  std::vector<u64> read_sizes;  // BufferSize as each Read was asked
  int open_handles = 0;         // volumes and files not yet closed

 private:
  struct handle_state {
    bool is_volume;
    const fake_file* file;
    u64 position;
    int reads;
  };
  firmware& f_;
  u64 sfs_;
  u64 open_, close_, read_, get_info_;
  std::map<u64, handle_state> handles_;
  u64 new_file_record(handle_state s);
};

}  // namespace fake_efi
