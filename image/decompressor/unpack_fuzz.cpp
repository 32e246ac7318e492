// Arbitrary packed kernels: whatever the frame, the ELF and the lists hold, the unpacker
// writes nothing outside [destination, destination + unpacked length) and ends in a result,
// an error callback or fatal_error.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <lz4.h>

#include "image/decompressor/heap.h"
#include "image/decompressor/unpack.h"

namespace {
struct fatal_stop {};
}  // namespace

extern "C" [[noreturn]] void fatal_error(const char*) { throw fatal_stop{}; }

// Input: a u32 selector, then either a frame as it stands (selector bit 1 clear), or the
// bytes of an unpacked kernel (ELF and lists) that the harness packs into a valid frame, so
// that the placement and relocation stages see arbitrary ELF headers and lists.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 4 + 12) return 0;
  u32 selector;
  std::memcpy(&selector, data, 4);
  data += 4;
  size -= 4;
  std::vector<u8> frame;
  u32 unpacked;
  if (selector & 2) {
    unpacked = static_cast<u32>(std::min<size_t>(size, 0x20000));
    frame.resize(8 + LZ4_compressBound(static_cast<int>(unpacked)));
    const u32 magic = lz4_legacy_magic;
    std::memcpy(frame.data(), &magic, 4);
    const int c = LZ4_compress_default(reinterpret_cast<const char*>(data),
                                       reinterpret_cast<char*>(frame.data() + 8),
                                       static_cast<int>(unpacked),
                                       static_cast<int>(frame.size() - 8));
    if (c <= 0) return 0;
    const u32 block = static_cast<u32>(c);
    std::memcpy(frame.data() + 4, &block, 4);
    frame.resize(8 + block);
    frame.resize(frame.size() + 4);
    std::memcpy(frame.data() + frame.size() - 4, &unpacked, 4);
  } else {
    // The trailer is kept small, so the destination (its size) stays small too.
    frame.assign(data, data + size);
    std::memcpy(&unpacked, frame.data() + frame.size() - 4, 4);
    unpacked %= 0x20000;
    std::memcpy(frame.data() + frame.size() - 4, &unpacked, 4);
  }
  if (unpacked < 8) return 0;
  // The fast decoder trusts its input to hold a block's literals; it may read up to the output
  // size past the frame, so the frame is followed by that much readable memory.
  const size_t frame_len = frame.size();
  frame.resize(frame_len + unpacked + 64, 0);

  std::vector<u8> dest(unpacked, 0xA5);
  const packed_kernel_view k{frame.data(), static_cast<u32>(frame_len), unpacked, unpacked - 8};
  const u64 virt = (selector & 1) ? 0x1000000 : 0x1000000 + (u64{selector >> 2} << 21);
  decompressor_heap = {};
  try {
    unpack_packed_kernel(k, reinterpret_cast<u64>(dest.data()), virt, [](const char*) {});
  } catch (const fatal_stop&) {
  }
  return 0;
}
