#pragma once
// A LoadFile2 provider of the fake firmware, in either width: a handle carrying a device path
// (the initrd media path unless told otherwise) and EFI_LOAD_FILE2_PROTOCOL. It answers as a
// sound provider does (the size when the buffer is missing or too small, else the data) until
// scripted answers say otherwise; every call is recorded.
//
// On 32-bit firmware it also answers LocateDevicePath itself: the path the stub asks for is
// data of the test binary, above 4 GiB on the host, and the layer has cleared the upper half of
// the in/out pointer as it must for 32-bit firmware, so the path cannot be read. It matches by
// protocol alone, hands out this handle and steps the pointer over the 20-byte vendor node.
// (On 64-bit firmware the fake's own LocateDevicePath compares the path's bytes.)
#include <deque>
#include <vector>

#include "testing/fakes/fake_firmware.h"

namespace fake_efi {

struct load_file2_fake {
  // One scripted answer: the status, the size written back and how many bytes are copied into
  // the buffer (never more than the data holds).
  struct answer {
    efi_status status;
    u64 size;
    u64 copied = 0;
  };
  struct call {
    u64 file_path;  // the device path node passed
    u64 boot_policy;
    u64 size_in;    // *BufferSize on entry
    u64 buffer;
  };

  load_file2_fake(firmware& f, std::vector<u8> data);

  std::vector<u8> data;
  std::deque<answer> answers;
  std::vector<call> calls;
  u64 handle;
  u64 device_path;  // the path installed on the handle; its end node follows 20 bytes in
  int locate_calls = 0;  // of the 32-bit LocateDevicePath above
};

}  // namespace fake_efi
