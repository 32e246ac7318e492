// Arbitrary packed kernels: whatever the frame, the ELF and the lists hold, the unpacker
// reads nothing outside the frame and the unpacked kernel, writes nothing outside
// [destination, destination + unpacked length), and ends in a result or the error callback.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <lz4.h>

#include "image/decompressor/heap.h"
#include "image/decompressor/unpack.h"
#include "testing/fakes/fake_hw.h"

// Input: a u32 selector, then either a frame as it stands (selector bit 1 clear), or the
// bytes of an unpacked kernel (ELF and lists) that the harness packs into a valid frame, so
// that the placement and relocation stages see arbitrary ELF headers and lists.
// Selector bit 0: the kernel stays at its linked address; bits 2-5: the unpacked length the
// build constants give, as a signed 4-bit difference from the trailer; bits 6 up: the
// displacement in 2 MiB steps.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  // The unpacker saves and sets the FS base: the fake's log of MSR writes would grow with
  // every input, and libFuzzer runs millions of them in one process.
  fake::reset();
  if (size < 4 + 12) return 0;
  u32 selector;
  std::memcpy(&selector, data, 4);
  data += 4;
  size -= 4;
  std::vector<u8> frame;
  u32 trailer;
  if (selector & 2) {
    trailer = static_cast<u32>(std::min<size_t>(size, 0x20000));
    frame.resize(8 + LZ4_compressBound(static_cast<int>(trailer)));
    const u32 magic = lz4_legacy_magic;
    std::memcpy(frame.data(), &magic, 4);
    const int c = LZ4_compress_default(reinterpret_cast<const char*>(data),
                                       reinterpret_cast<char*>(frame.data() + 8),
                                       static_cast<int>(trailer),
                                       static_cast<int>(frame.size() - 8));
    if (c <= 0) return 0;
    const u32 block = static_cast<u32>(c);
    std::memcpy(frame.data() + 4, &block, 4);
    frame.resize(8 + block);
    frame.resize(frame.size() + 4);
    std::memcpy(frame.data() + frame.size() - 4, &trailer, 4);
  } else {
    // The trailer is kept small, so the destination (its size) stays small too.
    frame.assign(data, data + size);
    std::memcpy(&trailer, frame.data() + frame.size() - 4, 4);
    trailer %= 0x20000;
    std::memcpy(frame.data() + frame.size() - 4, &trailer, 4);
  }
  int difference = static_cast<int>((selector >> 2) & 0xF);
  if (difference >= 8) difference -= 16;
  const s64 unpacked = s64{trailer} + difference;
  if (unpacked < 8) return 0;

  // Both buffers have exactly their sizes, so a read past the frame or a write past the
  // kernel meets the sanitizer's red zone.
  std::vector<u8> dest(static_cast<size_t>(unpacked), 0xA5);
  const packed_kernel_view k{frame.data(), static_cast<u32>(frame.size()),
                             static_cast<u32>(unpacked), static_cast<u32>(unpacked - 8)};
  const u64 virt = (selector & 1) ? 0x1000000 : 0x1000000 + (u64{selector >> 6} << 21);
  decompressor_heap = {};
  unpack_packed_kernel(k, reinterpret_cast<u64>(dest.data()), virt, [](const char*) {});
  return 0;
}
