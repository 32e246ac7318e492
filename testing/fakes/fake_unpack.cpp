/*
 * Replaces the kernel unpacker and the boot random source with scripted answers, and supplies the
 * constants that describe a packed kernel. Tests set the state, run the stub code, then read what
 * was recorded.
 */
#include "testing/fakes/fake_unpack.h"

#include "image/decompressor/unpack.h"

namespace fake_unpack {
namespace {
state current;
}
state& get() { return current; }
// fake_boot_random_value is not part of the state and keeps its value.
void reset() { current = state{}; }
}  // namespace fake_unpack

// Build constants of a kernel as ki_pack_kernel writes them.
extern "C" {
const u8 packed_kernel_start[16] = {};
const u32 packed_length = 16;
const u32 unpacked_length = 0x2EAF5D8;
const u64 kernel_mem_size = 0x2430000;
const u32 reloc_target_limit = 0x2000000;
const u64 kernel_protect_size = 0x1000000;
}

s64 unpack_packed_kernel(const packed_kernel_view&, u64 destination, u64 virt_addr,
                         decompress_error_fn error) {
  auto& s = fake_unpack::get();
  s.calls++;
  s.destination = destination;
  s.virt_addr = virt_addr;
  if (!s.fail_with.empty()) {
    error(s.fail_with.c_str());
    // Reached when the callback returns; one that throws skips it.
    return -1;
  }
  return s.entry;
}

u64 fake_boot_random_value = 0;
extern "C" u64 boot_random_u64() { return fake_boot_random_value; }
