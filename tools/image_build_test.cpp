// The image builder on a synthetic protected-mode part.
#include "tools/image_build.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/decompressor/heap.h"
#include "image/decompressor/unpack.h"
#include "image/format/image_header.h"
#include "image/format/pe_view.h"
#include "testing/fakes/fatal_error_recorder.h"
#include "tools/crc32.h"
#include "tools/file_io.h"
#include "tools/kernel_pack.h"

namespace {

using namespace ki::tools;

// Copies the value out with memcpy, so off needs no alignment: the header sits at the odd offset
// 0x1F1. There is no bounds check, so off + sizeof(T) must stay within b.
template <typename T>
T at(const std::vector<u8>& b, u64 off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

struct pm_fixture {
  std::vector<u8> pm = std::vector<u8>(0x3000, 0x90);
  std::map<std::string, u64> sym;
  std::vector<u8> frame;
  u32 unpacked = 1000;
  // The synthetic part is entered past the real-mode code, so the placeholder serves, by name.
  std::optional<std::vector<u8>> setup = placeholder_setup();

  pm_fixture() {
    frame = lz4_legacy_pack(std::vector<u8>(unpacked, 0x42), 9);
    std::memcpy(pm.data() + 0x2CC, frame.data(), frame.size());
    std::memset(pm.data() + 0x1800, 0, 16);
    sym = {{"head_entry32", 0},           {"head_entry64", 0x200},
           {"packed_kernel_start", 0x2CC}, {"packed_kernel_end", 0x2CC + frame.size()},
           {"pe_image_entry", 0x1000},     {"loader_info_record", 0x1800},
           {"pm_data_start", 0x2000},      {"pm_file_end", 0x3000},
           {"pm_mem_end", 0x8000},         {"kernel_mem_size_abs", 0x200000},
           {"packed_length_abs", frame.size()}, {"unpacked_length_abs", unpacked}};
  }
  image_inputs inputs() const {
    image_inputs in;
    in.setup = setup;
    in.pm = pm;
    std::string nm;
    char line[128];
    for (const auto& [name, value] : sym) {
      std::snprintf(line, sizeof line, "%016llx T %s\n", static_cast<unsigned long long>(value),
                    name.c_str());
      nm += line;
    }
    nm += "                 U undefined_elsewhere\n";
    in.symbols = parse_nm_output(nm);
    in.version_text = "test image";
    return in;
  }
};

image_header header_of(const std::vector<u8>& img) { return at<image_header>(img, 0x1F1); }

struct pe_section {
  std::string name;
  u32 vsize, vaddr, raw_size, raw_offset, flags;
};
pe_section section_of(const std::vector<u8>& img, int i) {
  const auto e = at<pe_section_header>(img, section_table_offset + sizeof(pe_section_header) * i);
  // A name that fills the whole field has no terminating zero, hence strnlen with the field's size
  // as the bound.
  return {std::string(e.name, strnlen(e.name, sizeof e.name)), e.virtual_size, e.virtual_address,
          e.raw_size, e.raw_offset, e.characteristics};
}

TEST(ImageBuild, LayoutFollowsThePartsSizesAndSymbols) {
  const pm_fixture fx;
  image_layout l;
  const auto img = build_image(fx.inputs(), &l);
  ASSERT_EQ(img.size() % 0x200, 0u);
  EXPECT_EQ(img.size(), 0x5000u + 0x3200);  // the part, then the checksum word's sector
  // The closing word is chosen so that the CRC over the whole file, that word included, comes out
  // at this constant whatever the contents are.
  EXPECT_EQ(crc32_standard(img), 0xFFFFFFFFu);

  const auto h = header_of(img);
  // The part starts at 0x5000, which is 40 sectors of 0x200 bytes; sector 0 is not counted, which
  // leaves 39.
  EXPECT_EQ(h.realmode_sectors, 39);
  // The paragraph count covers the padding and the checksum word as well: 0x3200 / 16 = 0x320.
  EXPECT_EQ(h.pm_part_paragraphs * 16u, img.size() - 0x5000);
  EXPECT_EQ(h.packed_kernel_offset, 0x2CCu);
  EXPECT_EQ(h.packed_kernel_length, fx.frame.size());
  EXPECT_EQ(h.loader_info_offset, 0x1800u);
  EXPECT_EQ(h.handoff_entry_offset, 0u);  // no handover entry in this part
  EXPECT_EQ(h.unpack_footprint, in_place_footprint(fx.unpacked, fx.frame.size(), 0x2CC, 0x8000, 0x200000));
  EXPECT_EQ(0, std::memcmp(img.data() + 0x5000 + 0x1800, "LToP\x10\0\0\0\x10\0\0\0\x09\0\0\x80", 16));
  // The comparison stops at 0x1800 because the builder fills in the record that starts there.
  EXPECT_EQ(0, std::memcmp(img.data() + 0x5000, fx.pm.data(), 0x1800));
  EXPECT_STREQ(reinterpret_cast<const char*>(img.data() + 0x44C0), "test image");

  const auto opt = at<pe32plus_optional_header>(img, optional_header_offset);
  EXPECT_EQ(opt.entry_point_rva, 0x6000u);  // pe_image_entry
  EXPECT_EQ(opt.image_size, 0xD000u);       // 0x5000 + the part in memory
  // File offsets and addresses are equal in each row. Only .data differs in its two sizes: its
  // file bytes run to the end of the image, 0x8200 - 0x7000 = 0x1200, while in memory it runs to
  // 0xD000 - 0x7000 = 0x6000.
  const pe_section expect[4] = {{".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0x42000040},
                                {".compat", 0x1000, 0x4000, 0x1000, 0x4000, 0x42000040},
                                {".text", 0x2000, 0x5000, 0x2000, 0x5000, 0x60000020},
                                {".data", 0x6000, 0x7000, 0x1200, 0x7000, 0xC0000040}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto s = section_of(img, i);
    EXPECT_EQ(s.name, expect[i].name);
    EXPECT_EQ(s.vsize, expect[i].vsize);
    EXPECT_EQ(s.vaddr, expect[i].vaddr);
    EXPECT_EQ(s.raw_size, expect[i].raw_size);
    EXPECT_EQ(s.raw_offset, expect[i].raw_offset);
    EXPECT_EQ(s.flags, expect[i].flags);
  }
  // The placeholder setup halts at the setup code and carries the tail signature.
  EXPECT_EQ(at<u32>(img, 0x26C), 0xFDEBF4FAu);
  EXPECT_EQ(at<u32>(img, 0x4658), 0x5A5AAA55u);
  EXPECT_EQ(img[0x4000], 0);  // .compat holds just its end without a 32-bit entry
}

TEST(ImageBuild, EntriesOfTheFirmwarePathAreRecordedWhenPresent) {
  pm_fixture fx;
  fx.sym["compat_entry32"] = 0x1100;
  fx.sym["efi_handoff_entry32"] = 0x1200;
  fx.sym["efi_handoff_entry64"] = 0x1400;
  const auto img = build_image(fx.inputs());
  // The header records the 32-bit handover entry; the 64-bit one needs no field because it must
  // lie 0x200 bytes later.
  EXPECT_EQ(header_of(img).handoff_entry_offset, 0x1200u);
  // Bytes 4 to 7 are the little-endian address 0x6100, which is 0x5000 plus compat_entry32 at
  // 0x1100. The ninth byte is the zero that ends the table.
  const u8 entry[9] = {1, 8, 0x4C, 0x01, 0x00, 0x61, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(img.data() + 0x4000, entry, 9));
}

// Loaders take each bit as a promise, so a bit appears only with what it announces; the
// complete image announces all seven.
TEST(ImageBuild, EntryCapabilitiesAnnounceOnlyWhatThePartHolds) {
  struct row {
    const char* name;
    std::vector<std::pair<const char*, u64>> extra;
    u16 caps;
  };
  // Comparing rows shows what each symbol adds: select_paging_levels turns 0x03 into 0x23, the
  // pair of handover entries gives 0x0B, and mixed_mode_common32 on top of them gives 0x0F.
  const row rows[] = {
      {"the two loader entries only", {}, 0x03},
      {"paging depth kept as entered", {{"select_paging_levels", 0x1300}}, 0x23},
      {"handover entries without the stub proper",
       {{"efi_handoff_entry32", 0x1200}, {"efi_handoff_entry64", 0x1400}}, 0x0B},
      {"the 32-bit handover with the 32-bit path behind it",
       {{"efi_handoff_entry32", 0x1200}, {"efi_handoff_entry64", 0x1400},
        {"mixed_mode_common32", 0x1700}}, 0x0F},
      {"everything",
       {{"efi_handoff_entry32", 0x1200}, {"efi_handoff_entry64", 0x1400},
        {"mixed_mode_common32", 0x1700},
        {"efi_stub_entry", 0x1500}, {"select_paging_levels", 0x1300},
        {"paging_toggle_trampoline", 0x1600}},
       hdr::entry_capabilities},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture for each row keeps the symbols of one row out of the next.
    pm_fixture fx;
    for (const auto& [name, value] : r.extra) fx.sym[name] = value;
    EXPECT_EQ(header_of(build_image(fx.inputs())).entry_capabilities, r.caps);
  }
  // The last row compares the builder with this constant, so the constant itself is pinned to a
  // literal here.
  EXPECT_EQ(hdr::entry_capabilities, 0x7F);
}

TEST(ImageBuild, VersionTextNamesReleaseBuilderHostNumberAndDate) {
  build_facts b;
  b.builder = "builder";
  b.host = "buildhost";
  b.build_number = 3;
  b.date = 1766126070;  // a Friday in December, two digits in the day
  EXPECT_EQ(image_version_text(b), "kernel-image (builder@buildhost) #3 Fri Dec 19 06:34:30 UTC 2025");
  // A one-digit day is padded with a space, not a zero, so the date keeps its width.
  b.date = 0;
  EXPECT_EQ(image_version_text(b), "kernel-image (builder@buildhost) #3 Thu Jan  1 00:00:00 UTC 1970");
}

TEST(ImageBuild, SetupBytesSurviveOutsideWhatTheToolWrites) {
  const pm_fixture fx;
  auto in = fx.inputs();
  std::vector<u8> setup(0x4800);
  // The factor is odd, so the pattern takes all 256 values before it repeats; a byte copied from a
  // nearby wrong offset shows up.
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<u8>(i * 31 + 7);
  // The signature overwrites the pattern because the builder refuses a setup without it.
  std::memcpy(setup.data() + 0x4658, "\x55\xAA\x5A\x5A", 4);
  in.setup = setup;
  const auto img = build_image(in);
  // Several offsets sit right at the edge of what the tool writes: 0x3FFF before the .compat
  // table, 0x4009 after its nine possible bytes, 0x44BF before the version text, and 0x47FF as the
  // setup's last byte.
  for (u32 off : {0x26Cu, 0x300u, 0x3FFFu, 0x4009u, 0x44BFu, 0x4700u, 0x47FFu}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(img[off], setup[off]);
  }
  EXPECT_EQ(img[0x200], 0xEB);
  // A short jump counts from the byte after it: 0x202 + 0x6A = 0x26C, the first setup offset
  // checked above.
  EXPECT_EQ(img[0x201], 0x6A);
  EXPECT_EQ(0, std::memcmp(img.data() + 0x202, "HdrS", 4));
  EXPECT_EQ(img[0x4000], 0);
  // The setup given here ends at 0x4800; the gap up to the part at 0x5000 is filled with zeros.
  EXPECT_EQ(img[0x4800], 0);
}

TEST(ImageBuild, RefusesInconsistentInput) {
  struct row {
    const char* name;
    std::function<void(pm_fixture&, image_inputs&)> change;
    const char* message;
  };
  auto drop = [](const char* s) {
    return [s](pm_fixture& f, image_inputs&) { f.sym.erase(s); };
  };
  auto move = [](const char* s, u64 v) {
    return [s, v](pm_fixture& f, image_inputs&) { f.sym[s] = v; };
  };
  const row rows[] = {
      {"no head_entry32", drop("head_entry32"), "no symbol head_entry32"},
      {"no PE entry", drop("pe_image_entry"), "no symbol pe_image_entry"},
      {"no kernel memory size", drop("kernel_mem_size_abs"), "no symbol kernel_mem_size_abs"},
      {"no loader information", drop("loader_info_record"), "no symbol loader_info_record"},
      {"64-bit entry misplaced", move("head_entry64", 0x210), "not 0x200 bytes after"},
      {"packed kernel misplaced", move("packed_kernel_start", 0x2D0), "not at 0x2cc"},
      {"file end disagrees", move("pm_file_end", 0x2FF0), "pm_file_end says"},
      {"packed length disagrees", move("packed_length_abs", 5), "differs from the packed kernel"},
      {"packed kernel past the file", move("packed_kernel_end", 0x3010), "does not lie inside"},
      {"memory end before file end", move("pm_mem_end", 0x2000), "pm_mem_end lies before"},
      {"loader information cut", move("loader_info_record", 0x2FFC), "inside the file bytes"},
      {"data start unaligned", move("pm_data_start", 0x2100), "page-aligned"},
      {"PE entry outside", move("pe_image_entry", 0x3000), "outside the protected-mode part"},
      {"handover entries apart",
       [](pm_fixture& f, image_inputs&) {
         f.sym["efi_handoff_entry32"] = 0x1200;
         f.sym["efi_handoff_entry64"] = 0x1300;
       },
       "0x200 bytes after efi_handoff_entry32"},
      {"not a packed kernel", [](pm_fixture& f, image_inputs&) { f.pm[0x2CC] ^= 0xFF; },
       "legacy frame magic"},
      {"loader information holds other bytes",
       [](pm_fixture& f, image_inputs&) { f.pm[0x1800] = 'X'; }, "other bytes"},
      {"no real-mode setup", [](pm_fixture& f, image_inputs&) { f.setup.reset(); },
       "no real-mode setup"},
      {"setup without tail signature",
       [](pm_fixture&, image_inputs& in) { in.setup = std::vector<u8>(0x4700, 0); },
       "tail signature"},
      {"setup too large",
       [](pm_fixture&, image_inputs& in) { in.setup = std::vector<u8>(0x5001, 0); },
       "must reach past"},
      {"version text too long",
       [](pm_fixture&, image_inputs& in) { in.version_text = std::string(408, 'v'); }, "longer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pm_fixture fx;
    image_inputs in;
    r.change(fx, in);  // symbol and byte changes first, then the inputs made from them
    auto made = fx.inputs();
    if (in.setup) made.setup = in.setup;
    if (!in.version_text.empty()) made.version_text = in.version_text;
    try {
      build_image(made);
      ADD_FAILURE() << "accepted";
    } catch (const tool_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

// The footprint must let the kernel be decoded under the moved image without the output
// catching up with packed bytes not yet read. Decode exactly that arrangement.
TEST(ImageBuild, FootprintLetsTheKernelDecodeInPlace) {
  const u64 elf = 0x900000;
  // The fixed seed gives the same kernel bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (bool compressible : {false, true}) {
    SCOPED_TRACE(compressible ? "mixed" : "incompressible");
    std::vector<u8> k(elf, 0);
    // The mixed kernel's incompressible tail is the hard case: output runs closest to the
    // unread input where the compressible part ends.
    for (u64 i = 0; i < elf; ++i)
      k[i] = compressible && i < elf / 3 * 2 ? static_cast<u8>((i >> 7) * (i & 3)) : rng();
    // A minimal executable: one segment already in place.
    std::memset(k.data(), 0, 0x78);
    const u8 ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(k.data(), ident, sizeof ident);
    // The segment's file offset stays 0 and its physical address is the 16 MiB base, so its
    // destination is where it already lies. That leaves decoding as the only thing that can damage
    // the kernel.
    const u64 entry = 0x1000000, phoff = 64, phnum = 1, load = 1, paddr = 0x1000000,
              align = 0x200000;
    std::memcpy(k.data() + 0x18, &entry, 8);
    std::memcpy(k.data() + 0x20, &phoff, 8);
    std::memcpy(k.data() + 0x38, &phnum, 2);
    std::memcpy(k.data() + 64, &load, 4);
    std::memcpy(k.data() + 64 + 0x18, &paddr, 8);
    std::memcpy(k.data() + 64 + 0x20, &elf, 8);
    std::memcpy(k.data() + 64 + 0x30, &align, 8);
    // Twelve zero bytes stand for three empty relocation lists, the same bytes encode_reloc_lists
    // writes when it has no entries.
    k.resize(elf + 12, 0);
    const auto frame = lz4_legacy_pack(k, 9);
    // The part holds the packed kernel and 1 MiB of code and data after it.
    const u64 pm_mem = (0x2CC + frame.size() + 0x100000 + 0xFFF) & ~u64{0xFFF};
    // The kernel's memory size is passed as 0, so it cannot raise the result and hide a footprint
    // too small for decoding.
    const u64 footprint = in_place_footprint(k.size(), frame.size(), 0x2CC, pm_mem, 0);

    for (u64 shrink : {u64{0}, u64{0x20000}}) {
      // This also keeps f - pm_mem below from wrapping around zero.
      if (footprint < pm_mem + shrink) continue;  // the moved part alone fills the footprint
      const u64 f = footprint - shrink;
      std::vector<u8> area(f, 0);
      // The moved image ends exactly at the top of the area, while the output grows upwards from
      // its start towards the packed bytes.
      const u64 copy_base = f - pm_mem;
      std::memcpy(area.data() + copy_base + 0x2CC, frame.data(), frame.size());
      // The heap is a global that outlives a decode; without the reset a run would start with
      // whatever the previous one used up.
      decompressor_heap = {};
      const packed_kernel_view v{area.data() + copy_base + 0x2CC, static_cast<u32>(frame.size()),
                                 static_cast<u32>(k.size()), static_cast<u32>(k.size() - 8)};
      // The start value is not 0, so a decode that stops on a fatal error before it returns cannot
      // pass for a success.
      s64 r = -2;
      const auto fatal = fatal_message_of([&] {
        r = unpack_packed_kernel(v, reinterpret_cast<u64>(area.data()), 0x1000000, [](const char*) {});
      });
      const bool intact = r == 0 && fatal.empty() && 0 == std::memcmp(area.data(), k.data(), k.size());
      if (shrink == 0) {
        EXPECT_TRUE(intact) << "footprint " << footprint;
      } else if (compressible) {
        // The arrangement really overlaps: with less room the output overruns unread input.
        EXPECT_FALSE(intact) << "less room should have corrupted the kernel";
      }
    }
  }
}

// Segments moved past the unpacked bytes are written while the moved image's code still runs
// after its packed kernel: the footprint keeps that code above them. Up to the unpacked bytes
// the footprint is what decoding alone needs.
TEST(ImageBuild, FootprintKeepsTheRunningCodeAboveMovedSegments) {
  const u64 unpacked = 0x100000, packed = 0x80000, offset = 0x2CC, pm_mem = 0x200000;
  const u64 kernel_mem = 0x2000000;
  const u64 base = in_place_footprint(unpacked, packed, offset, pm_mem, kernel_mem);
  // Writing no further than the unpacked bytes must not change the result.
  EXPECT_EQ(in_place_footprint(unpacked, packed, offset, pm_mem, kernel_mem, unpacked), base);
  for (u64 written : {u64{0x1F00000}, kernel_mem}) {
    // With 0x1F00000 bytes written, the code after the packed kernel stays clear only if f is at
    // least 0x1F00000 + 0x200000 - 0x2CC - 0x80000 = 0x207FD34, which is more than the kernel's
    // own 0x2000000.
    const u64 f = in_place_footprint(unpacked, packed, offset, pm_mem, kernel_mem, written);
    // Where the code after the packed kernel starts once the image is moved to the top.
    EXPECT_GE(f - pm_mem + offset + packed, written) << std::hex << written;
    EXPECT_EQ(f % 0x1000, 0u);
  }
}

}  // namespace
