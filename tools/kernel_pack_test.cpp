// The packer on a kernel linked by the real toolchain (testdata/fixture_kernel.S), and its
// refusals of what the unpacker could not place.
#include "tools/kernel_pack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/decompressor/heap.h"
#include "image/decompressor/heap_arena.h"
#include "image/decompressor/unpack.h"
#include "testing/fakes/fatal_error_recorder.h"
#include "image/format/elf64.h"
#include "tools/file_io.h"

namespace {

using namespace ki::tools;

// Checks the packer from both ends: the lists and sizes it derives from a small linked kernel, and
// the bytes that come out when the packed frame is unpacked into a buffer. A fixture loads the ELF
// anew for each test that needs it and finds sections, symbols and relocation entries by name.
// Tests that alter the kernel work on a copy of its bytes, while the positions to alter still come
// from the untouched fixture. Unpacking uses a shared heap, which is reset before each run. The
// last test needs no kernel: it packs generated data and has the lz4 tool read it back.
template <typename T>
T at(const std::vector<u8>& b, u64 off) {
  T v;
  // Copying the bytes allows an offset with any alignment, which a cast pointer would not. Nothing
  // checks the range, so the caller keeps off + sizeof(T) within the vector.
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <typename T>
void set(std::vector<u8>& b, u64 off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Moves a segment linked at the standard offset to another place in memory, link address with it.
void place_segment(std::vector<u8>& e, u64 phdr, u64 offset_in_memory) {
  // Both addresses get the same offset, so their difference stays kernel_virt_to_phys: offset
  // 0x600018 gives 0xFFFFFFFF81600018 and 0x1600018. Rows that write only the field at 0x18 move
  // the segment in memory but leave its link address alone.
  set<u64>(e, phdr + 0x10, kernel_virt_base + offset_in_memory);
  set<u64>(e, phdr + 0x18, kernel_phys_base + offset_in_memory);
}

struct fixture {
  std::vector<u8> elf = read_file(KI_FIXTURE_KERNEL);

  ki::elf::file_header header() const { return at<ki::elf::file_header>(elf, 0); }
  ki::elf::section_header section(u32 i) const {
    // An ELF64 section header takes 64 bytes. Widening i first keeps the product in 64 bits.
    return at<ki::elf::section_header>(elf, header().shoff + 64 * u64{i});
  }
  // The pointer leads into elf, so it lasts only as long as the fixture and its unchanged vector.
  const char* section_name(u32 i) const {
    return reinterpret_cast<const char*>(elf.data() + section(header().shstrndx).offset +
                                         section(i).name);
  }
  u32 find_section(const std::string& name) const {
    for (u32 i = 0; i < header().shnum; ++i)
      if (name == section_name(i)) return i;
    // ADD_FAILURE marks the test failed without leaving it, so a value must still be returned;
    // after a wrong name the caller goes on with section 0.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  u64 symbol(const std::string& name) const {
    const auto symtab = section(find_section(".symtab"));
    // A symbol table's link field holds the index of the string table with its names, which is a
    // different table from the one holding section names.
    const auto strtab = section(symtab.link);
    // Steps by the 24 bytes of an ELF64 symbol; the first symbol with the name wins.
    for (u64 o = 0; o < symtab.size; o += 24) {
      const auto s = at<ki::elf::symbol>(elf, symtab.offset + o);
      if (name == reinterpret_cast<const char*>(elf.data() + strtab.offset + s.name)) return s.value;
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  // File offset of the n-th entry of a relocation section.
  u64 rela_entry(const std::string& section_name, u32 n) const {
    // An ELF64 relocation with addend takes 24 bytes: the field's address at 0, the type in the
    // low half of the info word at 8, the addend at 16. Rows that write at this offset + 8
    // therefore change the type alone.
    return section(find_section(section_name)).offset + 24 * u64{n};
  }
};

TEST(KernelPack, ListsNameEachFieldThatDependsOnTheRunAddress) {
  const fixture fx;
  const auto f = analyse_kernel_elf(fx.elf);
  auto low = [&](const char* s) { return static_cast<u32>(fx.symbol(s)); };
  // Fields inside the per-processor segment are listed where they run, behind the data.
  auto percpu = [&](const char* s) { return static_cast<u32>(fx.symbol("percpu_load") + fx.symbol(s)); };
  // The lists are compared element by element, so the expected addresses must be in ascending
  // order, whatever order the linker gave the fields.
  auto sorted = [](std::vector<u32> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The PC-relative field in the per-processor segment is in the adding list because its own link
  // address counts from zero and stays put, while the kernel address it aims at moves.
  EXPECT_EQ(f.lists.add32, sorted({low("field_32s"), percpu("percpu_field_pc")}));
  EXPECT_EQ(f.lists.sub32, sorted({low("field_call_abs"), low("field_pc_abs")}));
  EXPECT_EQ(f.lists.add64, sorted({low("field_64"), percpu("percpu_field_64")}));
  EXPECT_EQ(f.entry, 0x1000000u);
  EXPECT_EQ(f.protect_size, 0x1000u);    // the text page
  EXPECT_EQ(f.mem_size, 0x801000u);      // through the memory-only segment at 8 MiB
  EXPECT_FALSE(f.writable_in_protected);

  // One writable and executable segment: the protected range would hold writable data.
  auto rwx = fx.elf;
  // Offset 4 of a program header is its flags word, and 7 sets read, write and execute. The second
  // write does the same for the data segment, whose header follows 56 bytes later.
  set<u32>(rwx, fx.header().phoff + 4, 7);
  set<u32>(rwx, fx.header().phoff + 56 + 4, 7);
  const auto g = analyse_kernel_elf(rwx);
  EXPECT_TRUE(g.writable_in_protected);
  EXPECT_EQ(g.protect_size, 0x202000u);  // through the data segment, now executable
}

TEST(KernelPack, UnpackedAtAnotherAddressEveryFieldFollows) {
  const fixture fx;
  const auto p = pack_kernel(fx.elf, 9);
  EXPECT_EQ(p.constants.unpacked_length, fx.elf.size() + 4 * 9);  // six entries, three ends
  EXPECT_EQ(p.constants.packed_length, p.frame.size());

  // The buffer must hold whichever is larger: the ELF with its lists, which is unpacked there
  // first, or the kernel's full size in memory once its segments are placed.
  std::vector<u8> dest(std::max<u64>(p.constants.unpacked_length, p.constants.kernel_mem_size));
  decompressor_heap = {};
  const packed_kernel_view v{p.frame.data(), p.constants.packed_length,
                             p.constants.unpacked_length, p.constants.reloc_target_limit};
  // The run address is passed apart from the buffer's address, so the bytes land in dest while the
  // fields are patched as if the kernel sat at 0x3600000. The shift is a multiple of
  // segment_alignment (19 * 0x200000).
  const u64 delta = 0x2600000;
  // Starts at a value the checks reject, so a call that stops early cannot pass for an entry
  // offset of 0.
  s64 entry = -1;
  const auto fatal = fatal_message_of([&] {
    entry = unpack_packed_kernel(v, reinterpret_cast<u64>(dest.data()), 0x1000000 + delta,
                                 [](const char* m) { FAIL() << m; });
  });
  ASSERT_EQ(fatal, "");
  EXPECT_EQ(entry, 0);

  const u64 base = 0xFFFFFFFF81000000;
  auto placed = [&](const char* s) { return fx.symbol(s) - base; };
  // File bytes of a field as the linker wrote them.
  auto linked32 = [&](const char* s) { return at<u32>(fx.elf, 0x200000 + placed(s)); };
  auto now32 = [&](const char* s) { return at<u32>(dest, placed(s)); };
  const u64 target = fx.symbol("target");
  EXPECT_EQ(now32("field_32s"), static_cast<u32>(target + delta));
  // A PC-relative field holds target minus place. Here the target is fixed and the place rises by
  // delta, so the value must fall by delta.
  EXPECT_EQ(now32("field_call_abs"), linked32("field_call_abs") - static_cast<u32>(delta));
  EXPECT_EQ(now32("field_pc_abs"), linked32("field_pc_abs") - static_cast<u32>(delta));
  // Target and place move together, so the difference stays as linked and the field must be in no
  // list.
  EXPECT_EQ(now32("field_pc_rel"), linked32("field_pc_rel"));
  EXPECT_EQ(at<u64>(dest, placed("field_64")), target + 8 + delta);
  EXPECT_EQ(at<u64>(dest, placed("field_abs64")), 0x1000u);
  EXPECT_EQ(at<u64>(dest, placed("target")), 0x1122334455667788u);
  // The per-processor offset is the same wherever the kernel runs.
  EXPECT_EQ(at<u32>(dest, placed("field_percpu") + 3), 0u);
  // Fields inside the per-processor data follow the kernel they point into.
  const u64 percpu = fx.symbol("percpu_load") - base;
  // Per-processor symbols count from the start of their segment, so the segment's own offset is
  // added to reach the bytes.
  auto percpu32 = [&](const char* s) { return at<u32>(dest, percpu + fx.symbol(s)); };
  EXPECT_EQ(at<u64>(dest, percpu + fx.symbol("percpu_field_64")), target + delta);
  EXPECT_EQ(percpu32("percpu_field_pc"),
            at<u32>(fx.elf, 0x200000 + percpu + fx.symbol("percpu_field_pc")) +
                static_cast<u32>(delta));
}

TEST(KernelPack, RefusesWhatCannotBePlacedOrListed) {
  const fixture fx;
  const u64 text_phdr = fx.header().phoff;
  const u64 data_phdr = text_phdr + 56, percpu_phdr = text_phdr + 2 * 56;
  const u64 late_phdr = text_phdr + 3 * 56;
  struct row {
    const char* name;
    std::function<void(std::vector<u8>&)> damage;
    const char* message;
  };
  // Several rows sit one step past a limit whose other side is accepted here or in the next test.
  // The data segment's 0x20 bytes placed at 0x600000 - 0x1F end at 0x600001, one byte into the
  // later segment's file bytes; placed at 0x600000 - 0x20 they end exactly where those begin.
  const row rows[] = {
      {"no ELF magic", [](auto& e) { e[0] = 0; }, "not an ELF file"},
      {"header cut", [](auto& e) { e.resize(40); }, "truncated"},
      {"segment cut", [](auto& e) { e.resize(0x200010); }, "truncated"},
      {"32-bit ELF", [](auto& e) { e[4] = 1; }, "not a little-endian ELF64"},
      {"relocatable object", [](auto& e) { set<u16>(e, 16, 1); }, "not an ELF executable"},
      {"segment aligned to 4 KiB", [&](auto& e) { set<u64>(e, text_phdr + 0x30, 0x1000); },
       "not a multiple of 2 MiB"},
      {"virtual entry", [](auto& e) { set<u64>(e, 0x18, 0xFFFFFFFF81000000); },
       "virtual address"},
      {"64-bit field as GOT reference",
       [&](auto& e) { set<u32>(e, fx.rela_entry(".rela.data", 0) + 8, 9); }, "cannot be listed"},
      {"16-bit field with a kernel address",
       [&](auto& e) { set<u32>(e, fx.rela_entry(".rela.data", 0) + 8, 12); }, "cannot be listed"},
      {"64-bit PC-relative field to a fixed address",
       [&](auto& e) { set<u32>(e, fx.rela_entry(".rela.data", 1) + 8, 24); }, "cannot be listed"},
      {"segment end wraps the address space",
       [&](auto& e) {
         // The sum of start and size wraps to 0x1FFF000, which looks like an ordinary end above
         // kernel_phys_base, so a check of the end alone would miss it.
         set<u64>(e, late_phdr + 0x18, 0xFFFFFFFFFFFFF000);
         set<u64>(e, late_phdr + 0x28, 0x2000000);
       },
       "wraps the address space"},
      {"memory size past the virtual placement's room",
       [&](auto& e) { set<u64>(e, late_phdr + 0x28, 0x3F000000 - 0x800000 + 1); },
       "fit the randomized virtual placement"},
      {"field outside the loaded bytes",
       [&](auto& e) { set<u64>(e, fx.rela_entry(".rela.data", 0), 0xFFFFFFFF81100000); },
       "outside the kernel's loaded image"},
      {"segment moved onto the relocation lists",
       [&](auto& e) { set<u64>(e, percpu_phdr + 0x18, kernel_phys_base + e.size() - 8); },
       "would be moved over the relocation lists"},
      {"segment moved onto the end of the lists",
       [&](auto& e) { set<u64>(e, percpu_phdr + 0x18, kernel_phys_base + e.size() + 9 * 4 - 4); },
       "would be moved over the relocation lists"},
      // The data segment (0x20 file bytes) is moved before the per-processor one is read.
      {"segment moved over the start of a later one's bytes",
       [&](auto& e) { place_segment(e, data_phdr, 0x600000 - 0x1F); },
       "over the file bytes of a later LOAD segment"},
      {"segment moved over the end of a later one's bytes",
       [&](auto& e) { place_segment(e, data_phdr, 0x600000 + 0x17); },
       "over the file bytes of a later LOAD segment"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = fx.elf;
    r.damage(e);
    try {
      analyse_kernel_elf(e);
      // Reached only when nothing was thrown. The message is checked too, so a row refused for
      // some other reason fails.
      ADD_FAILURE() << "accepted";
    } catch (const tool_error& err) {
      EXPECT_NE(std::string(err.what()).find(r.message), std::string::npos) << err.what();
    }
  }
  // A kernel of exactly the room the virtual placement has is accepted.
  auto e = fx.elf;
  // The segment starts at 0x800000, so this size ends it at exactly 0x3F000000; the refused row
  // above is one byte larger.
  set<u64>(e, late_phdr + 0x28, 0x3F000000 - 0x800000);
  EXPECT_EQ(analyse_kernel_elf(e).mem_size, 0x3F000000u);
}

// Layouts the unpacker can place: each packs, unpacks at another address without a stop, and
// leaves the per-processor segment's bytes where its physical address says.
TEST(KernelPack, AcceptsEveryLayoutTheUnpackerCanPlace) {
  const fixture fx;
  const u64 data_phdr = fx.header().phoff + 56, percpu_phdr = fx.header().phoff + 2 * 56;
  const u64 late_phdr = fx.header().phoff + 3 * 56;
  const u64 lists_end = fx.elf.size() + 9 * 4;
  struct row {
    const char* name;
    std::function<void(std::vector<u8>&)> change;
    u64 percpu_at;  // offset of the per-processor segment in memory
    // The larger of the lists' end and the end of a segment moved beyond it: 0xA00000 plus the
    // segment's 0x18 bytes gives 0xA00018.
    u64 written;
  } rows[] = {
      {"as linked", [](auto&) {}, 0x400000, lists_end},
      {"segment moved wholly past the unpacked bytes",
       [&](auto& e) { set<u64>(e, percpu_phdr + 0x18, kernel_phys_base + 0xA00000); }, 0xA00000,
       0xA00018},
      {"segment moved right after the lists",
       [&](auto& e) { set<u64>(e, percpu_phdr + 0x18, kernel_phys_base + lists_end); }, lists_end,
       lists_end + 0x18},
      {"segment moved right below a later one's bytes",
       [&](auto& e) { place_segment(e, data_phdr, 0x600000 - 0x20); },
       0x400000, lists_end},
      {"segment moved right after a later one's bytes",
       [&](auto& e) { place_segment(e, data_phdr, 0x600018); }, 0x400000,
       lists_end},
      {"memory-only segment whose file offset lies past the file's end",
       [&](auto& e) { set<u64>(e, late_phdr + 0x08, u64{1} << 40); }, 0x400000, lists_end},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = fx.elf;
    r.change(e);
    packed_kernel p;
    try {
      p = pack_kernel(e, 9);
    } catch (const tool_error& err) {
      ADD_FAILURE() << err.what();
      continue;
    }
    EXPECT_EQ(p.constants.kernel_written_size, r.written);
    std::vector<u8> dest(std::max<u64>(p.constants.unpacked_length, p.constants.kernel_mem_size));
    // The heap is global, so without this reset a row would start with what the previous one left
    // in it.
    decompressor_heap = {};
    const packed_kernel_view v{p.frame.data(), p.constants.packed_length,
                               p.constants.unpacked_length, p.constants.reloc_target_limit,
                               p.constants.kernel_mem_size};
    const u64 delta = 0x2600000;
    s64 entry = -1;
    const auto fatal = fatal_message_of([&] {
      entry = unpack_packed_kernel(v, reinterpret_cast<u64>(dest.data()), 0x1000000 + delta,
                                   [](const char* m) { ADD_FAILURE() << m; });
    });
    EXPECT_EQ(fatal, "");
    EXPECT_EQ(entry, 0);
    // The per-processor segment's 64-bit field follows the kernel wherever the segment went.
    EXPECT_EQ(at<u64>(dest, r.percpu_at + fx.symbol("percpu_field_64")), fx.symbol("target") + delta);
  }
}

// The lz4 command-line tool reads legacy frames too: an independent reader of the blocks.
TEST(KernelPack, FrameBlocksReadBackWithTheLz4Tool) {
  // Two full blocks and one of 5 bytes, so the reader must cross block borders and accept a short
  // last block.
  std::vector<u8> data(2 * lz4_block_bytes + 5);
  u32 x = 12345;
  for (size_t i = 0; i < data.size(); ++i) {
    x = x * 1103515245 + 12345;
    // Pages of 4096 bytes alternate between runs of 512 equal bytes, which compress well, and
    // generator output, which hardly does. The fixed seed gives the same data on each run.
    data[i] = (i / 4096) % 2 ? static_cast<u8>(x >> 24) : static_cast<u8>(i / 512);
  }
  const auto frame = lz4_legacy_pack(data, 3);
  EXPECT_EQ(at<u32>(frame, frame.size() - 4), data.size());
  const std::string dir = ::testing::TempDir();
  // Other checkouts run this test at the same time in the same temporary directory.
  const std::string stem = dir + "/frame-" + std::to_string(getpid());
  const std::string in = stem + ".lz4", out = stem + ".out";
  write_file(in, frame.data(), frame.size() - 4);  // without the trailer, which is ours
  // Needs lz4 on the path. ASSERT ends the test here on failure, before the output is read.
  ASSERT_EQ(std::system(("lz4 -d -q -f " + in + " " + out).c_str()), 0);
  EXPECT_EQ(read_file(out), data);
}

}  // namespace
