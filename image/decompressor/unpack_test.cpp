// unpack_packed_kernel on synthetic kernels packed with liblz4.
#include "image/decompressor/unpack.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/decompressor/heap.h"
#include "image/decompressor/heap_arena.h"
#include "testing/fakes/fake_hw.h"

namespace {

constexpr u64 mib = 0x100000;
constexpr u64 virt_base = 0xFFFFFFFF81000000;

void put32(std::vector<u8>& b, u64 off, u32 v) { std::memcpy(b.data() + off, &v, 4); }
void put64(std::vector<u8>& b, u64 off, u64 v) { std::memcpy(b.data() + off, &v, 8); }
void append32(std::vector<u8>& b, u32 v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}
u32 get32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32_at(u8* p, u32 v) { std::memcpy(p, &v, 4); }
void put64_at(u8* p, u64 v) { std::memcpy(p, &v, 8); }
u64 get64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}

struct segment {
  u32 type = 1;
  u64 offset = 0, paddr = 0x1000000, filesz = 0, align = 2 * mib;
};

// An ELF64 executable: header, program headers at 64, `size` bytes in all.
std::vector<u8> make_elf(u64 size, u64 entry, const std::vector<segment>& segs) {
  std::vector<u8> e(size, 0);
  const u8 ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(e.data(), ident, sizeof ident);
  put64(e, 0x18, entry);
  put64(e, 0x20, 64);
  const u16 phnum = static_cast<u16>(segs.size());
  std::memcpy(e.data() + 0x38, &phnum, 2);
  for (size_t i = 0; i < segs.size(); ++i) {
    const u64 p = 64 + 56 * i;
    put32(e, p, segs[i].type);
    put64(e, p + 0x08, segs[i].offset);
    put64(e, p + 0x10, segs[i].paddr - 0x1000000 + virt_base);
    put64(e, p + 0x18, segs[i].paddr);
    put64(e, p + 0x20, segs[i].filesz);
    put64(e, p + 0x28, segs[i].filesz);
    put64(e, p + 0x30, segs[i].align);
  }
  return e;
}

// Appends the lists as the unpacker reads them backwards: 0, 64-bit, 0, inverse, 0, 32-bit.
void append_lists(std::vector<u8>& k, const std::vector<u64>& add32, const std::vector<u64>& sub32,
                  const std::vector<u64>& add64) {
  auto entry = [](u64 offset) { return static_cast<u32>(virt_base + offset); };
  append32(k, 0);
  for (u64 o : add64) append32(k, entry(o));
  append32(k, 0);
  for (u64 o : sub32) append32(k, entry(o));
  append32(k, 0);
  for (u64 o : add32) append32(k, entry(o));
}

std::vector<u8> lz4_block(const u8* data, size_t n) {
  std::vector<u8> out(LZ4_compressBound(static_cast<int>(n)));
  const int c = LZ4_compress_default(reinterpret_cast<const char*>(data),
                                     reinterpret_cast<char*>(out.data()), static_cast<int>(n),
                                     static_cast<int>(out.size()));
  out.resize(c);
  return out;
}

struct frame_builder {
  std::vector<u8> bytes;
  frame_builder() { append32(bytes, lz4_legacy_magic); }
  frame_builder& block(const std::vector<u8>& compressed) {
    return block(compressed, static_cast<u32>(compressed.size()));
  }
  // A block whose size word says `stored` bytes.
  frame_builder& block(const std::vector<u8>& compressed, u32 stored) {
    append32(bytes, stored);
    bytes.insert(bytes.end(), compressed.begin(), compressed.end());
    return *this;
  }
  frame_builder& raw(std::initializer_list<u8> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  frame_builder& word(u32 v) {
    append32(bytes, v);
    return *this;
  }
  // The data in 8 MiB blocks, then the trailer.
  frame_builder& blocks_of(const std::vector<u8>& data) {
    for (size_t p = 0; p < data.size(); p += lz4_legacy_block_size)
      block(lz4_block(data.data() + p, std::min<size_t>(lz4_legacy_block_size, data.size() - p)));
    return *this;
  }
  std::vector<u8> done(u32 trailer) {
    append32(bytes, trailer);
    return bytes;
  }
};

std::vector<u8> pack(const std::vector<u8>& unpacked) {
  return frame_builder().blocks_of(unpacked).done(static_cast<u32>(unpacked.size()));
}

std::vector<std::string> callback_messages;
void record_error(const char* m) { callback_messages.push_back(m); }

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    callback_messages.clear();
    decompressor_heap = {};
  }

  // Runs the unpacker into a fresh destination of `area` bytes filled with 0xEE.
  s64 run(const std::vector<u8>& frame, u32 unpacked, u64 virt, u32 limit = 0, u64 area = 0,
          u64 mem_size = 0) {
    dest.assign(area ? area : std::max<u64>(unpacked, 64) + 64, 0xEE);
    const packed_kernel_view k{frame.data(), static_cast<u32>(frame.size()), unpacked,
                               limit ? limit : unpacked - 8, mem_size};
    return unpack_packed_kernel(k, reinterpret_cast<u64>(dest.data()), virt, record_error);
  }
  std::vector<u8> dest;
};

// A kernel whose single segment already lies in place, with room for fields at the start.
std::vector<u8> in_place_kernel(u64 elf_size, u64 entry_offset = 0x100) {
  return make_elf(elf_size, 0x1000000 + entry_offset,
                  {{.offset = 0, .paddr = 0x1000000, .filesz = elf_size}});
}

TEST_F(Unpack, DefaultAddressReturnsEntryOffsetAndReadsNoList) {
  auto k = in_place_kernel(0x2000, 0x1234);
  // A list entry that would be fatal if read: its target lies far outside the kernel.
  append32(k, 0x7FFFFFF0);
  EXPECT_EQ(run(pack(k), k.size(), 0x1000000), 0x1234);
  EXPECT_TRUE(callback_messages.empty());
  EXPECT_EQ(0, std::memcmp(dest.data(), k.data(), k.size()));
}

TEST_F(Unpack, HeapArenaIsGivenOnlyWhenMissing) {
  auto k = in_place_kernel(0x1000);
  append_lists(k, {}, {}, {});
  const auto frame = pack(k);
  // The UEFI path: nobody gave the heap its arena.
  ASSERT_EQ(run(frame, k.size(), 0x1000000), 0x100);
  EXPECT_NE(decompressor_heap.arena_base, 0u);
  // The decompressor path: the arena given before is kept.
  alignas(8) static u8 arena[0x1000];
  decompressor_heap = {};
  heap_set_arena(reinterpret_cast<u64>(arena), reinterpret_cast<u64>(arena) + sizeof arena);
  ASSERT_EQ(run(frame, k.size(), 0x1000000), 0x100);
  EXPECT_EQ(decompressor_heap.arena_base, reinterpret_cast<u64>(arena));
  EXPECT_EQ(decompressor_heap.live_count, 0);
}

// A kernel of one full block and a short one, and the two blocks compressed apart.
struct two_blocks {
  std::vector<u8> kernel, first, second;
  two_blocks() {
    kernel = in_place_kernel(lz4_legacy_block_size + 0x1000);
    for (u64 i = 0x100; i < kernel.size(); i += 512) kernel[i] = static_cast<u8>(i >> 9);
    append_lists(kernel, {}, {}, {});
    first = lz4_block(kernel.data(), lz4_legacy_block_size);
    second = lz4_block(kernel.data() + lz4_legacy_block_size,
                       kernel.size() - lz4_legacy_block_size);
  }
};

TEST_F(Unpack, FailureRowsOfTheDecodingStageReturnMinusOne) {
  const two_blocks t;
  const u32 size = static_cast<u32>(t.kernel.size());
  const auto good = frame_builder().block(t.first).block(t.second).done(size);
  auto bad_magic = good;
  bad_magic[0] ^= 1;
  const u32 first = static_cast<u32>(t.first.size()), second = static_cast<u32>(t.second.size());
  // A first sequence copying from 0xFFFF bytes before the block start.
  const std::vector<u8> bad_copy = {0x00, 0xFF, 0xFF, 0x00};

  struct row {
    const char* name;
    std::vector<u8> frame;
    const char* message;
    bool null_dest = false;
    u32 unpacked = 0;  // the build constant; 0: the kernel's size
  } rows[] = {
      {"null destination", good, "NULL output pointer and no flush function provided", true},
      {"magic", bad_magic, "invalid header"},
      {"frame shorter than magic and trailer", {0x02, 0x21, 0x4C}, "invalid header", false, 8},
      {"decoder", frame_builder().block(bad_copy).done(0x100), "Decoding failed", false, 0x100},
      {"stored size too short", frame_builder().block(t.first, first - 1).block(t.second).done(size),
       "Decoding failed"},
      {"stored size too long", frame_builder().block(t.first, first + 1).block(t.second).done(size),
       "Decoding failed"},
      {"stored size past the frame",
       frame_builder().block(t.first).block(t.second, second + 5).done(size), "data corrupted"},
      {"frame ends before the trailer's size", frame_builder().block(t.first).done(size),
       "data corrupted"},
      {"zero size word before the last block",
       frame_builder().block(t.first).word(0).block(t.second).done(size), "data corrupted"},
      {"trailer larger than the kernel", frame_builder().block(t.first).block(t.second).done(size + 4),
       "data corrupted"},
      {"trailer smaller than the kernel", frame_builder().block(t.first).block(t.second).done(size - 4),
       "data corrupted"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    callback_messages.clear();
    const u32 unpacked = r.unpacked ? r.unpacked : size;
    s64 res;
    if (r.null_dest) {
      const packed_kernel_view v{r.frame.data(), static_cast<u32>(r.frame.size()), unpacked, 0x100};
      res = unpack_packed_kernel(v, 0, 0x1000000, record_error);
    } else {
      res = run(r.frame, unpacked, 0x1000000);
    }
    EXPECT_EQ(res, -1);
    ASSERT_EQ(callback_messages.size(), 1u);
    EXPECT_EQ(callback_messages[0], r.message);
  }
}

// The decoder reads its stack-protector canary through FS: the decode runs with FS on an area
// of the image's own, and the caller has its FS base back before any report.
TEST_F(Unpack, DecodeRunsOnItsOwnFsBaseAndGivesTheCallersBack) {
  static constexpr u32 fs_base = 0xC0000100;
  const two_blocks t;
  const u32 size = static_cast<u32>(t.kernel.size());
  const auto good = frame_builder().block(t.first).block(t.second).done(size);
  const auto bad = frame_builder().block(t.first, static_cast<u32>(t.first.size() - 1))
                       .block(t.second).done(size);
  for (const auto* frame : {&good, &bad}) {
    fake::reset();
    fake::cpu().msrs[fs_base] = 0x7000;
    static u64 fs_at_report;
    fs_at_report = 0;
    dest.assign(size + 64, 0xEE);
    const packed_kernel_view k{frame->data(), static_cast<u32>(frame->size()), size, size - 8};
    const s64 res = unpack_packed_kernel(k, reinterpret_cast<u64>(dest.data()), 0x1000000,
                                         [](const char*) { fs_at_report = fake::cpu().msrs[fs_base]; });
    EXPECT_EQ(res, frame == &good ? 0x100 : -1);
    EXPECT_EQ(fs_at_report, frame == &good ? 0u : 0x7000u);
    const auto& w = fake::cpu().msr_writes;
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].first, fs_base);
    EXPECT_NE(w[0].second, 0x7000u);
    // The canary word lies inside the area, so the decoder's read stays in the image.
    EXPECT_NE(*reinterpret_cast<const u64*>(w[0].second + 0x28), 0u);
    EXPECT_EQ(w[1], std::make_pair(fs_base, u64{0x7000}));
  }
}

// A trailer that does not match the kernel is refused before anything is written.
TEST_F(Unpack, MismatchedTrailerWritesNothing) {
  auto k = in_place_kernel(0x1000);
  append_lists(k, {}, {}, {});
  const auto frame = frame_builder().blocks_of(k).done(static_cast<u32>(k.size() + 0x1000));
  EXPECT_EQ(run(frame, k.size(), 0x1000000), -1);
  for (u64 i = 0; i < dest.size(); ++i) ASSERT_EQ(dest[i], 0xEE) << i;
}

// A block of literals only, whose last four literal bytes are the frame's trailer: its stored size
// takes in the trailer, which no block may.
TEST_F(Unpack, BlockOverlappingTheTrailerIsDataCorrupted) {
  const u32 n = 64;
  std::vector<u8> block = {0xF0, static_cast<u8>(n - 15)};
  for (u32 i = 0; i < n - 4; ++i) block.push_back(static_cast<u8>(i));
  append32(block, n);
  std::vector<u8> frame;
  append32(frame, lz4_legacy_magic);
  append32(frame, static_cast<u32>(block.size()));
  frame.insert(frame.end(), block.begin(), block.end());
  EXPECT_EQ(run(frame, n, 0x1000000), -1);
  ASSERT_EQ(callback_messages.size(), 1u);
  EXPECT_EQ(callback_messages[0], "data corrupted");
}

TEST_F(Unpack, FrameShapesThatEndNormally) {
  const two_blocks t;
  const u32 size = static_cast<u32>(t.kernel.size());
  struct row {
    const char* name;
    std::vector<u8> frame;
  } rows[] = {
      {"plain", frame_builder().block(t.first).block(t.second).done(size)},
      {"repeated magic between blocks", frame_builder().block(t.first).word(lz4_legacy_magic)
                                            .block(t.second).done(size)},
      {"one stray byte after the last block", frame_builder().block(t.first).block(t.second)
                                                  .raw({0x11}).done(size)},
      {"three stray bytes after the last block", frame_builder().block(t.first).block(t.second)
                                                     .raw({0x11, 0x22, 0x33}).done(size)},
      {"zero size word before more bytes", frame_builder().block(t.first).block(t.second).word(0)
                                               .raw({1, 2, 3, 4, 5, 6, 7, 8}).done(size)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.frame, size, 0x1000000), 0x100);
    EXPECT_TRUE(callback_messages.empty());
    EXPECT_EQ(0, std::memcmp(dest.data(), t.kernel.data(), t.kernel.size()));
  }
}

TEST_F(Unpack, BlockSizesFollowTheTrailer) {
  for (u64 size : {2 * lz4_legacy_block_size, lz4_legacy_block_size + 1}) {
    SCOPED_TRACE(size);
    std::vector<u8> k = in_place_kernel(size - 12);
    for (u64 i = 0x100; i < k.size(); i += 4096) k[i] = static_cast<u8>(i >> 12);
    append_lists(k, {}, {}, {});
    ASSERT_EQ(k.size(), size);
    const auto frame = pack(k);
    EXPECT_EQ(run(frame, size, 0x1000000, 0, size + 16), 0x100);
    EXPECT_TRUE(callback_messages.empty());
    EXPECT_EQ(0, std::memcmp(dest.data(), k.data(), size));
    EXPECT_EQ(dest[size], 0xEE);
  }
}

// After the announced size is used up, a further block would be decoded past the kernel's end.
TEST_F(Unpack, BlocksBeyondTheAnnouncedSizeAreRejected) {
  auto k = in_place_kernel(0x1000);
  const auto blk = lz4_block(k.data(), 0x800);
  for (u32 announced : {0x800u, static_cast<u32>(lz4_legacy_block_size)}) {
    SCOPED_TRACE(announced);
    callback_messages.clear();
    std::vector<u8> first_block =
        announced == 0x800 ? blk : lz4_block(std::vector<u8>(lz4_legacy_block_size, 7).data(),
                                             lz4_legacy_block_size);
    const auto frame = frame_builder().block(first_block).block(blk).done(announced);
    dest.assign(announced + 0x1000, 0xEE);
    const packed_kernel_view v{frame.data(), static_cast<u32>(frame.size()), announced, 0};
    EXPECT_EQ(unpack_packed_kernel(v, reinterpret_cast<u64>(dest.data()), 0x1000000, record_error),
              -1);
    ASSERT_EQ(callback_messages.size(), 1u);
    EXPECT_EQ(callback_messages[0], "data corrupted");
    for (u64 i = announced; i < dest.size(); ++i) ASSERT_EQ(dest[i], 0xEE) << i;
  }
}

TEST_F(Unpack, SegmentsMoveToTheirPhysicalPlaces) {
  // Two segments stored 2 MiB into the file, as linkers lay them out, and a note skipped.
  const u64 size = 0x230000;
  auto k = make_elf(size, 0x1000000 + 0x40,
                    {{.offset = 0x200000, .paddr = 0x1000000, .filesz = 0x10000},
                     {.type = 4, .offset = 0x1000, .paddr = 0x1000001, .filesz = 0x100, .align = 3},
                     {.offset = 0x220000, .paddr = 0x1020000, .filesz = 0x8000}});
  for (u64 i = 0; i < 0x10000; ++i) k[0x200000 + i] = static_cast<u8>(i * 7);
  for (u64 i = 0; i < 0x8000; ++i) k[0x220000 + i] = static_cast<u8>(i * 13 + 1);
  const auto original = k;
  append_lists(k, {}, {}, {});
  EXPECT_EQ(run(pack(k), k.size(), 0x1000000), 0x40);
  EXPECT_EQ(0, std::memcmp(dest.data(), original.data() + 0x200000, 0x10000));
  EXPECT_EQ(0, std::memcmp(dest.data() + 0x20000, original.data() + 0x220000, 0x8000));
}

TEST_F(Unpack, FailureRowsOfThePlacementStage) {
  struct row {
    const char* name;
    std::vector<u8> kernel;
    const char* message;
  };
  auto no_magic = in_place_kernel(0x1000);
  no_magic[1] = 'X';
  auto odd_align = make_elf(0x1000, 0x1000000,
                            {{.offset = 0, .paddr = 0x1000000, .filesz = 0x1000, .align = 0x1000}});
  // 2000 program headers (112000 bytes) do not fit the 64 KiB heap.
  std::vector<segment> many(2000, segment{.type = 6});
  auto too_many = make_elf(0x20000, 0x1000000, many);
  auto past_end = make_elf(0x1000, 0x1000000, {{.offset = 0x800, .paddr = 0x1000000, .filesz = 0x900}});
  auto below_base = make_elf(0x1000, 0x1000000, {{.offset = 0, .paddr = 0xE00000, .filesz = 0x10}});
  auto phdrs_outside = in_place_kernel(0x1000);
  put64(phdrs_outside, 0x20, 0x7FFFFFFF00);
  const std::vector<u8> too_short = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0};
  const row rows[] = {
      {"no ELF magic", no_magic, "Kernel is not a valid ELF file"},
      {"shorter than an ELF header", too_short, "Kernel is not a valid ELF file"},
      {"program headers outside", phdrs_outside, "Kernel is not a valid ELF file"},
      {"program headers exhaust the heap", too_many, "Failed to allocate space for phdrs"},
      {"LOAD aligned to 4 KiB", odd_align, "Alignment of LOAD segment isn't multiple of 2MB"},
      {"LOAD past the kernel's end", past_end, "LOAD segment lies outside the unpacked kernel"},
      {"LOAD below 16 MiB", below_base, "LOAD segment lies outside the unpacked kernel"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    decompressor_heap = {};
    auto k = r.kernel;
    append_lists(k, {}, {}, {});
    callback_messages.clear();
    EXPECT_EQ(run(pack(k), k.size(), 0x1000000), -1);
    ASSERT_EQ(callback_messages.size(), 1u);
    EXPECT_EQ(callback_messages[0], r.message);
  }
}

// Only the relocation lists must stay untouched by the moves, and only when they are read: a
// segment may be moved past the unpacked bytes into the rest of the kernel's memory.
TEST_F(Unpack, SegmentsMoveAnywhereInTheKernelsMemoryButOntoTheLists) {
  const u64 elf = 0x2000, lists_end = elf + 16;  // one 64-bit entry: lists [0x2000, 0x2010)
  const u64 moved = 0x1000, len = 0x100;
  struct row {
    const char* name;
    u64 to;  // the segment's offset in memory
    u64 mem_size;
    bool relocating;
    const char* message;  // "" = placed
  } rows[] = {
      {"past the unpacked bytes", 0x10000, 0x20000, true, ""},
      {"ending at the kernel's memory end", 0x20000 - len, 0x20000, true, ""},
      {"past the kernel's memory", 0x20000 - len + 1, 0x20000, true,
       "LOAD segment lies outside the unpacked kernel"},
      {"right below the lists", elf - len, 0, true, ""},
      {"right after the lists", lists_end, 0x20000, true, ""},
      {"onto the lists' start", elf - len + 4, 0x20000, true,
       "LOAD segment would be moved over the relocation lists"},
      {"onto the lists' end", lists_end - 4, 0x20000, true,
       "LOAD segment would be moved over the relocation lists"},
      {"onto lists that are not read", elf - len + 4, 0x20000, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto k = make_elf(elf, 0x1000000, {{.offset = 0, .paddr = 0x1000000, .filesz = 0x800},
                                       {.offset = moved, .paddr = 0x1000000 + r.to, .filesz = len}});
    for (u64 i = 0; i < len; ++i) k[moved + i] = static_cast<u8>(i * 5 + 3);
    put64(k, moved + 8, virt_base + 0x40);
    append_lists(k, {}, {}, {0x40});  // a field inside the in-place segment
    ASSERT_EQ(k.size(), lists_end);
    const u64 area = std::max<u64>(k.size(), r.mem_size);
    callback_messages.clear();
    const s64 res = run(pack(k), k.size(), r.relocating ? 0x1200000 : 0x1000000, 0, area, r.mem_size);
    EXPECT_EQ(callback_messages.empty() ? "" : callback_messages[0], r.message);
    if (*r.message) {
      EXPECT_EQ(res, -1);
      continue;
    }
    EXPECT_EQ(res, 0);
    for (u64 i = 0; i < len; ++i)
      if (i < 8 || i >= 16) {
        ASSERT_EQ(dest[r.to + i], static_cast<u8>(i * 5 + 3)) << i;
      }
    EXPECT_EQ(get64(dest.data() + r.to + 8), virt_base + 0x40);
    if (r.relocating) {
      EXPECT_EQ(get64(dest.data() + 0x40), get64(k.data() + 0x40) + 0x200000);
    }
  }
}

// The straightforward stages, as a model: the kernel decoded in place, each file-backed LOAD
// segment moved in table order, then the three lists applied. The unpacker decodes blocks at
// their segments' places where it can; whatever it does, the area must end up byte for byte
// like this.
std::vector<u8> model_unpack(const std::vector<u8>& k, u64 area, u64 virt) {
  std::vector<u8> m(area, 0xEE);
  std::memcpy(m.data(), k.data(), k.size());
  const u64 phoff = get64(k.data() + 0x20);
  u16 phnum;
  std::memcpy(&phnum, k.data() + 0x38, 2);
  for (u64 i = 0; i < phnum; ++i) {
    const u8* ph = k.data() + phoff + 56 * i;
    const u64 off = get64(ph + 8), to = get64(ph + 0x18) - 0x1000000, n = get64(ph + 0x20);
    if (get32(ph) == 1 && n) std::memmove(m.data() + to, m.data() + off, n);
  }
  if (virt == 0x1000000) return m;
  const u64 delta = virt - 0x1000000;
  u64 at = k.size() - 4;
  for (int list = 0; list < 3; ++list, at -= 4)
    for (;; at -= 4) {
      const u32 e = get32(m.data() + at);
      if (!e) break;
      u8* f = m.data() + (static_cast<u64>(static_cast<s64>(static_cast<s32>(e))) + 0x7F000000);
      if (list == 2)
        put64_at(f, get64(f) + delta);
      else
        put32_at(f, get32(f) + (list == 0 ? u32(delta) : 0u - u32(delta)));
    }
  return m;
}

// Kernels of several 8 MiB blocks, laid out as linkers do and otherwise: segments that follow
// each other, with gaps, moving up, overlapping; blocks that hold their own remnants; lists
// across a block boundary or reaching into the first block.
TEST_F(Unpack, PlacingWhileDecodingWritesWhatTheMovesWrite) {
  struct row {
    const char* name;
    u64 size;  // of the ELF, before its lists
    std::vector<segment> segs;
    u64 list_entries;  // per list
    u64 phoff = 64;
  };
  const u64 base = 0x1000000;
  const row rows[] = {
      {"linked layout: one move for all",
       22 * mib,
       {{.offset = 2 * mib, .paddr = base, .filesz = 12 * mib},
        {.offset = 14 * mib, .paddr = base + 12 * mib, .filesz = 4 * mib},
        {.offset = 18 * mib, .paddr = base + 16 * mib, .filesz = 4 * mib}},
       3000},
      {"gaps between the segments",
       30 * mib,
       {{.offset = 2 * mib, .paddr = base, .filesz = 9 * mib + 0x1234},
        {.offset = 12 * mib, .paddr = base + 10 * mib, .filesz = 14 * mib},
        {.offset = 28 * mib, .paddr = base + 26 * mib, .filesz = 2 * mib}},
       3000},
      {"adjacent in the file, apart in memory",
       24 * mib,
       {{.offset = 2 * mib, .paddr = base, .filesz = 4 * mib},
        {.offset = 6 * mib, .paddr = base + 5 * mib, .filesz = 16 * mib}},
       1000},
      {"a block inside a segment is its own remnant",
       20 * mib,
       {{.offset = 8 * mib, .paddr = base, .filesz = 9 * mib}},
       1000},
      {"a segment moving up",
       20 * mib,
       {{.offset = 0, .paddr = base, .filesz = 4 * mib},
        {.offset = 6 * mib, .paddr = base + 8 * mib, .filesz = 10 * mib}},
       1000},
      {"segments out of file order",
       24 * mib,
       {{.offset = 12 * mib, .paddr = base + 10 * mib, .filesz = 10 * mib},
        {.offset = 2 * mib, .paddr = base, .filesz = 9 * mib}},
       1000},
      {"lists across a block boundary",
       16 * mib - 0x1000,
       {{.offset = 2 * mib, .paddr = base, .filesz = 12 * mib}},
       2000},
      {"lists reaching into the first block",
       0x2000,
       {{.offset = 0x1000, .paddr = base, .filesz = 0x1000}},
       800000},
      {"program headers past the first block",
       20 * mib,
       {{.offset = 2 * mib, .paddr = base, .filesz = 8 * mib}},
       1000,
       9 * mib},
  };
  std::mt19937 rng(7);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto k = make_elf(r.size, base + 0x40, r.segs);
    if (r.phoff != 64) {
      std::memcpy(k.data() + r.phoff, k.data() + 64, 56 * r.segs.size());
      put64(k, 0x20, r.phoff);
    }
    // Compressible, but no two blocks alike.
    for (u64 i = 0x1000; i < k.size(); i += 8)
      if (i < r.phoff || i >= r.phoff + 0x1000) put64(k, i, (i / 64) * 0x9E3779B97F4A7C15ull >> (i % 24));
    std::vector<u64> lists[3];
    const u64 placed = 20 * mib < r.size ? 20 * mib : r.size - 8;
    for (auto& l : lists) {
      for (u64 i = 0; i < r.list_entries; ++i) l.push_back(rng() % placed);
      std::sort(l.begin(), l.end());
    }
    append_lists(k, lists[0], lists[1], lists[2]);
    const u64 area = k.size() + 4 * mib;
    for (u64 virt : {u64{0x1000000}, u64{0x3A00000}}) {
      SCOPED_TRACE(virt);
      callback_messages.clear();
      const s64 res = run(pack(k), k.size(), virt, static_cast<u32>(placed), area, area);
      ASSERT_EQ(callback_messages, std::vector<std::string>{});
      EXPECT_EQ(res, 0x40);
      const auto want = model_unpack(k, area, virt);
      ASSERT_EQ(dest.size(), want.size());
      u64 first_diff = 0;
      while (first_diff < want.size() && dest[first_diff] == want[first_diff]) ++first_diff;
      EXPECT_EQ(first_diff, want.size());
    }
  }
}

// Unpacking in place: the packed kernel lies at the top of its own output, as the decompressor
// path lays it out when placement keeps the kernel where the image is. Only a decode in frame
// order keeps each block's output behind the blocks still to be read.
TEST_F(Unpack, PackedKernelInsideItsOwnOutputIsDecodedInFrameOrder) {
  const u64 base = 0x1000000;
  auto k = make_elf(22 * mib, base + 0x40,
                    {{.offset = 2 * mib, .paddr = base, .filesz = 12 * mib},
                     {.offset = 14 * mib, .paddr = base + 12 * mib, .filesz = 8 * mib}});
  std::mt19937_64 rng(11);
  for (u64 i = 0x1000; i + 8 <= k.size(); i += 8) put64(k, i, rng());  // incompressible
  append_lists(k, {0x2000, 0x30000}, {0x4000}, {0x8000, 0x12345678 % (20 * mib)});
  const auto frame = pack(k);
  const u64 margin = 9 * mib;  // more than one block's packed size
  const u64 area = k.size() + margin;
  ASSERT_GT(frame.size(), margin) << "the frame must reach into the decoded bytes";
  for (u64 virt : {u64{0x1000000}, u64{0x3A00000}}) {
    SCOPED_TRACE(virt);
    dest.assign(area, 0xEE);
    u8* packed = dest.data() + area - frame.size();
    std::memcpy(packed, frame.data(), frame.size());
    const packed_kernel_view view{packed, static_cast<u32>(frame.size()),
                                  static_cast<u32>(k.size()), static_cast<u32>(20 * mib), 0};
    callback_messages.clear();
    ASSERT_EQ(unpack_packed_kernel(view, reinterpret_cast<u64>(dest.data()), virt, record_error),
              0x40);
    EXPECT_EQ(callback_messages, std::vector<std::string>{});
    const auto want = model_unpack(k, area, virt);
    // The bytes above the kernel hold what is left of the frame.
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + k.size(), dest.begin()));
  }
}

// The moves' failure, reported as the moves report it, for a kernel of several blocks whose
// segment's destination reaches its lists.
TEST_F(Unpack, SegmentMovedOntoTheListsOfALongKernelIsRefused) {
  const u64 size = 18 * mib;  // with its 16 bytes of lists
  auto k = make_elf(size - 16, 0x1000000,
                    {{.offset = 2 * mib, .paddr = 0x1000000 + 2 * mib - 8, .filesz = size - 2 * mib}});
  append_lists(k, {0x1000}, {}, {});
  ASSERT_EQ(k.size(), size);
  callback_messages.clear();
  EXPECT_EQ(run(pack(k), k.size(), 0x1200000, 0, size + mib, size + mib), -1);
  EXPECT_EQ(callback_messages,
            std::vector<std::string>{"LOAD segment would be moved over the relocation lists"});
}

struct reloc_case {
  const char* name;
  std::vector<u64> add32, sub32, add64;
};

TEST_F(Unpack, AllThreeListsApplyAnyDisplacement) {
  const u64 elf = 0x4000;
  const reloc_case cases[] = {
      {"all lists", {0x1000, 0x1006}, {0x1100}, {0x1200, 0x1208}},
      {"empty 32-bit list", {}, {0x1100}, {0x1200}},
      {"empty inverse list", {0x1000}, {}, {0x1200}},
      {"empty 64-bit list", {0x1000}, {0x1100}, {}},
      {"only the 64-bit list", {}, {}, {0x1200}},
  };
  for (s64 delta : {s64{0x200000}, s64{0x3A400000} - 0x1000000, -s64{0x800000}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " delta " + std::to_string(delta));
      auto k = in_place_kernel(elf);
      // Each field holds what the linker wrote for the kernel at its linked address.
      for (u64 o : c.add32) put32(k, o, static_cast<u32>(virt_base + o + 0x40));
      for (u64 o : c.sub32) put32(k, o, 0x7EFFF000u - static_cast<u32>(o));
      for (u64 o : c.add64) put64(k, o, virt_base + o + 0x80);
      append_lists(k, c.add32, c.sub32, c.add64);
      const u64 virt = 0x1000000 + delta;
      ASSERT_EQ(run(pack(k), k.size(), virt), 0x100);
      for (u64 o : c.add32)
        EXPECT_EQ(get32(dest.data() + o), static_cast<u32>(virt_base + o + 0x40 + delta)) << o;
      for (u64 o : c.sub32)
        EXPECT_EQ(get32(dest.data() + o), 0x7EFFF000u - static_cast<u32>(o) - static_cast<u32>(delta))
            << o;
      for (u64 o : c.add64) EXPECT_EQ(get64(dest.data() + o), virt_base + o + 0x80 + delta) << o;
      // Nothing else changed.
      for (u64 o = 0x1000; o < 0x1300; ++o) {
        bool listed = false;
        for (u64 f : c.add32) listed |= o >= f && o < f + 4;
        for (u64 f : c.sub32) listed |= o >= f && o < f + 4;
        for (u64 f : c.add64) listed |= o >= f && o < f + 8;
        if (!listed) {
          ASSERT_EQ(dest[o], k[o]) << o;
        }
      }
    }
  }
}

TEST_F(Unpack, RelocationBoundsAreInclusiveAtTheLimit) {
  const u64 elf = 0x4000;
  const u32 limit = 0x3000;
  struct row {
    int list;  // 0: 32-bit, 1: inverse, 2: 64-bit
    u64 offset;
    const char* message;  // "" = applied
  };
  const char* msgs[] = {"32-bit relocation outside of kernel!\n",
                        "inverse 32-bit relocation outside of kernel!\n",
                        "64-bit relocation outside of kernel!\n"};
  std::vector<row> rows;
  for (int l = 0; l < 3; ++l) {
    rows.push_back({l, limit, ""});
    rows.push_back({l, limit + 1, msgs[l]});
    rows.push_back({l, u64(-1), msgs[l]});  // one byte below the destination
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.list) + " at " + std::to_string(s64(r.offset)));
    auto k = in_place_kernel(elf);
    std::vector<u64> lists[3];
    lists[r.list].push_back(r.offset);
    append_lists(k, lists[0], lists[1], lists[2]);
    callback_messages.clear();
    const s64 res = run(pack(k), k.size(), 0x1200000, limit);
    EXPECT_EQ(res, *r.message ? -1 : 0x100);
    EXPECT_EQ(callback_messages.empty() ? "" : callback_messages[0], r.message);
    if (!*r.message && r.list == 2) {
      EXPECT_EQ(get64(dest.data() + r.offset) - get64(k.data() + r.offset), 0x200000u);
    } else if (!*r.message) {
      const u32 moved = get32(dest.data() + r.offset) - get32(k.data() + r.offset);
      EXPECT_EQ(moved, r.list == 1 ? 0u - 0x200000u : 0x200000u);
    }
  }
}

// Every word of the kernel reads as a valid entry, so a list without its zero walks down to
// the kernel's first byte; the next read would be below the destination. The lists are found
// before any segment moves (which could otherwise turn the ELF header's zero words into
// entries), so such a kernel stops there, before its ELF header is even looked at.
TEST_F(Unpack, ListWithoutItsZeroStopsAtTheKernelsStart) {
  const u32 entry0 = static_cast<u32>(virt_base);
  struct row {
    const char* name;
    int zeros_at_end;
    const char* message;
  } rows[] = {
      {"32-bit", 0, "32-bit relocation outside of kernel!\n"},
      {"inverse 32-bit", 1, "inverse 32-bit relocation outside of kernel!\n"},
      {"64-bit", 2, "64-bit relocation outside of kernel!\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<u8> k(0x200);
    for (u64 o = 0; o < 0x200; o += 4) put32(k, o, entry0);
    for (int i = 0; i < r.zeros_at_end; ++i) append32(k, 0);
    callback_messages.clear();
    EXPECT_EQ(run(pack(k), k.size(), 0x1000000 + (u64{1} << 32), 0, k.size() + 64), -1);
    ASSERT_EQ(callback_messages.size(), 1u);
    EXPECT_EQ(callback_messages[0], r.message);
  }
}

// Fifteen bytes whose three zero words end the lists at offsets 11, 7 and 3: the last walk ends
// at -1, which must not read as a failure without a message.
TEST_F(Unpack, ListsEndingAtTheFirstBytesAreFoundBeforeTheElfCheck) {
  std::vector<u8> k(15, 0);
  k[0] = 0x7F;
  callback_messages.clear();
  EXPECT_EQ(run(pack(k), k.size(), 0x1200000, 8), -1);
  EXPECT_EQ(callback_messages, std::vector<std::string>{"Kernel is not a valid ELF file"});
}

}  // namespace
