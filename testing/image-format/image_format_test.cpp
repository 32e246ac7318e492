// The built kernel-image file against its format: the PE/COFF view as binutils reads it, the
// image header, the .compat table, the loader information record and the checksum word.
// The file and the symbols of its protected-mode part come from the build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image/format/image_header.h"
#include "tools/file_io.h"
#include "tools/image_build.h"

namespace {

using ki::tools::read_file;

const std::vector<u8>& image() {
  static const std::vector<u8> img = read_file(KI_IMAGE_FILE);
  return img;
}
const ki::tools::symbol_table& pm_symbols() {
  static const auto syms = [] {
    const auto text = read_file(KI_PM_SYMBOLS);
    return ki::tools::parse_nm_output(std::string(text.begin(), text.end()));
  }();
  return syms;
}
u64 sym(const char* name) {
  auto it = pm_symbols().find(name);
  EXPECT_NE(it, pm_symbols().end()) << name;
  return it == pm_symbols().end() ? 0 : it->second - pm_symbols().at("head_entry32");
}

template <typename T>
T at(u64 off) {
  T v;
  std::memcpy(&v, image().data() + off, sizeof v);
  return v;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The standard CRC-32 of a file, computed by Python's zlib: a reader independent of ours.
unsigned long standard_crc32(const std::string& path) {
  const auto out = run("python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " + path);
  return std::stoul(out);
}

TEST(ImageFormat, BinutilsReadsThePe32PlusViewWithItsFourSections) {
  const std::string dump = run("objdump -x " KI_IMAGE_FILE);
  EXPECT_NE(dump.find("file format pei-x86-64"), std::string::npos) << dump.substr(0, 300);
  EXPECT_NE(dump.find("(PE32+)"), std::string::npos);
  EXPECT_NE(dump.find("(EFI application)"), std::string::npos);
  struct section {
    std::string name;
    u64 size, vma, file_offset;
  };
  std::vector<section> found;
  std::istringstream lines(dump.substr(dump.find("Sections:")));
  std::string line;
  while (std::getline(lines, line) && !line.starts_with("SYMBOL")) {
    int idx;
    char name[32];
    unsigned long long size, vma, lma, off;
    if (std::sscanf(line.c_str(), " %d %31s %llx %llx %llx %llx", &idx, name, &size, &vma, &lma,
                    &off) == 6)
      found.push_back({name, size, vma, off});
  }
  ASSERT_EQ(found.size(), 4u) << dump;
  const char* names[] = {".setup", ".compat", ".text", ".data"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(found[i].name, names[i]);
    EXPECT_EQ(found[i].vma, found[i].file_offset);  // file offset equals the RVA
  }
  EXPECT_EQ(found[0].vma, 0x1000u);
  EXPECT_EQ(found[0].size, 0x3000u);
  EXPECT_EQ(found[1].vma, 0x4000u);
  EXPECT_EQ(found[2].vma, 0x5000u);
  EXPECT_EQ(found[2].vma + found[2].size, found[3].vma);
  EXPECT_EQ(found[3].vma + found[3].size, image().size());  // .data's file bytes end the file

  const auto at_entry = dump.find("AddressOfEntryPoint");
  ASSERT_NE(at_entry, std::string::npos);
  unsigned long long entry = 0;
  ASSERT_EQ(std::sscanf(dump.c_str() + at_entry, "AddressOfEntryPoint %llx", &entry), 1);
  EXPECT_EQ(entry, 0x5000 + sym("pe_image_entry"));
  EXPECT_GE(entry, found[2].vma);
  EXPECT_LT(entry, found[3].vma);
}

TEST(ImageFormat, HeaderCarriesItsMagicVersionAndTheComputedFields) {
  const auto h = at<image_header>(image_header_offset);
  EXPECT_EQ(0, std::memcmp(image().data(), "MZ", 2));
  EXPECT_EQ(at<u32>(0x3C), 0x40u);
  EXPECT_EQ(0, std::memcmp(image().data() + 0x40, "PE\0\0", 4));
  EXPECT_EQ(0, std::memcmp(image().data() + 0x202, "HdrS", 4));
  EXPECT_EQ(h.protocol_version, 0x020F);
  EXPECT_EQ(h.boot_sector_mark, 0xAA55);
  EXPECT_EQ(h.realmode_sectors, 39);
  EXPECT_EQ(h.entry_jump[0], 0xEB);
  EXPECT_EQ(0x202u + h.entry_jump[1], image_header_end);  // the jump skips the whole header
  EXPECT_EQ(h.load_alignment, 0x200000u);
  // Only what the part holds is announced: the 64-bit entry always, the handover pair with
  // its entries, nothing outside the seven defined bits.
  EXPECT_EQ(h.entry_capabilities & 0x03, 0x03);
  EXPECT_EQ(h.entry_capabilities & 0x08, pm_symbols().count("efi_handoff_entry64") ? 0x08 : 0);
  EXPECT_EQ(h.entry_capabilities & 0x04, pm_symbols().count("mixed_mode_common32") ? 0x04 : 0);
  EXPECT_EQ(h.entry_capabilities & 0x10, pm_symbols().count("efi_stub_entry") ? 0x10 : 0);
  EXPECT_EQ(h.entry_capabilities & ~0x7F, 0);
  EXPECT_EQ(h.cmdline_max_len, 2047u);
  EXPECT_EQ(h.default_load_base, 0x1000000u);
  for (u32 o = 0x198; o < 0x1F1; ++o) ASSERT_EQ(image()[o], 0xFF) << o;

  EXPECT_EQ(h.pm_part_paragraphs * 16u + pm_part_file_offset, image().size());
  EXPECT_EQ(h.packed_kernel_offset, 0x2CCu);
  EXPECT_EQ(h.packed_kernel_offset, sym("packed_kernel_start"));
  EXPECT_EQ(h.packed_kernel_length, sym("packed_kernel_end") - sym("packed_kernel_start"));
  const u64 packed = pm_part_file_offset + h.packed_kernel_offset;
  EXPECT_EQ(at<u32>(packed), 0x184C2102u);
  const u32 unpacked = at<u32>(packed + h.packed_kernel_length - 4);
  // The footprint holds the moved part and lets the kernel be decoded beneath it.
  const u64 pm_mem = (sym("pm_mem_end") + 0xFFF) & ~u64{0xFFF};
  EXPECT_EQ(h.unpack_footprint % 0x1000, 0u);
  EXPECT_GE(h.unpack_footprint, pm_mem);
  EXPECT_GE(u64{h.unpack_footprint} - pm_mem + h.packed_kernel_offset + h.packed_kernel_length,
            unpacked);

  EXPECT_EQ(h.version_text_offset + 0x200u, ki::tools::version_text_offset);
  const char* text = reinterpret_cast<const char*>(image().data() + ki::tools::version_text_offset);
  EXPECT_GT(strnlen(text, 0x198), 0u);
  EXPECT_LT(strnlen(text, 0x198), 0x198u);
  // Release, builder@host, build number, date.
  EXPECT_TRUE(std::regex_match(std::string(text), std::regex(
      R"(kernel-image \([^ @()]+@[^ @()]+\) #[0-9]+ [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} UTC [0-9]{4})")))
      << text;
  EXPECT_EQ(at<u32>(0x4658), 0x5A5AAA55u);
}

// Fixed fields of the COFF and PE32+ headers and of the image header, at their file offsets.
// A file-inspection tool (file(1)) finds the version text through the header, as loaders do.
TEST(ImageFormat, InspectionToolPrintsTheVersionText) {
  const std::string text(reinterpret_cast<const char*>(image().data() + ki::tools::version_text_offset));
  const std::string out = run("file -b " KI_IMAGE_FILE);
  EXPECT_NE(out.find("version " + text), std::string::npos) << out;
}

TEST(ImageFormat, FixedFieldsHoldTheirValues) {
  struct field {
    u32 offset, width;
    u64 value;
  } const fields[] = {
      {0x44, 2, 0x8664},      {0x46, 2, 4},          {0x48, 4, 0},      {0x4C, 4, 0},
      {0x50, 4, 1},           {0x54, 2, 0xA0},       {0x56, 2, 0x206},  {0x58, 2, 0x20B},
      {0x5A, 1, 2},           {0x5B, 1, 20},         {0x64, 4, 0},      {0x6C, 4, 0x5000},
      {0x70, 8, 0},           {0x78, 4, 0x1000},     {0x7C, 4, 0x200},  {0x80, 4, 0},
      {0x84, 2, 1},           {0x86, 2, 0},          {0x88, 4, 0},      {0x8C, 4, 0},
      {0x94, 4, 0x1000},      {0x98, 4, 0},          {0x9C, 2, 10},     {0x9E, 2, 0x100},
      {0xA0, 8, 0},           {0xA8, 8, 0},          {0xB0, 8, 0},      {0xB8, 8, 0},
      {0xC0, 4, 0},           {0xC4, 4, 6},
      {0x1F2, 2, 1},          {0x1FA, 2, 0xFFFF},    {0x1FC, 2, 0},     {0x208, 4, 0},
      {0x20C, 2, 0x1000},     {0x20E, 2, 0x42C0},    {0x210, 1, 0},     {0x211, 1, 1},
      {0x212, 2, 0x8000},     {0x214, 4, 0x100000},  {0x218, 8, 0},     {0x224, 2, 0x5BE0},
      {0x228, 4, 0},          {0x22C, 4, 0x7FFFFFFF}, {0x234, 1, 1},    {0x235, 1, 21},
      {0x23C, 4, 0},          {0x240, 8, 0},         {0x250, 8, 0},
  };
  for (const auto& f : fields) {
    u64 v = 0;
    std::memcpy(&v, image().data() + f.offset, f.width);
    EXPECT_EQ(v, f.value) << "at 0x" << std::hex << f.offset;
  }
  // The six data directories are empty: no relocations, no imports.
  for (u32 o = 0xC8; o < 0xF8; ++o) ASSERT_EQ(image()[o], 0) << o;
  // SizeOfImage and the sizes of code and data come from the part as linked.
  const u64 pm_mem = (sym("pm_mem_end") + 0xFFF) & ~u64{0xFFF};
  EXPECT_EQ(at<u32>(0x90), 0x5000 + pm_mem);
  // Under 32-bit firmware the head builds its six identity-map pages in the image's own table
  // area: the firmware's PE loader must have given the image that memory.
  EXPECT_LE(0x5000 + sym("page_table_area") + 6 * 0x1000, at<u32>(0x90));
  EXPECT_EQ(at<u32>(0x5C), sym("pm_data_start"));           // SizeOfCode: .text
  EXPECT_EQ(at<u32>(0x60), pm_mem - sym("pm_data_start"));  // SizeOfInitializedData: .data
}

TEST(ImageFormat, EntriesLieWhereLoadersLookForThem) {
  EXPECT_EQ(sym("head_entry32"), 0u);
  EXPECT_EQ(sym("head_entry64") - sym("head_entry32"), 0x200u);
  // The file's protected-mode part is the linked one, from its first byte.
  const auto pm = read_file(KI_PM_BINARY);
  ASSERT_LE(pm_part_file_offset + pm.size(), image().size());
  EXPECT_EQ(0, std::memcmp(image().data() + pm_part_file_offset, pm.data(), 0x2CC));

  const auto h = at<image_header>(image_header_offset);
  if (pm_symbols().count("efi_handoff_entry32")) {
    EXPECT_EQ(h.handoff_entry_offset, sym("efi_handoff_entry32"));
    EXPECT_EQ(sym("efi_handoff_entry64") - sym("efi_handoff_entry32"), 0x200u);
  } else {
    EXPECT_EQ(h.handoff_entry_offset, 0u);
  }
  // .compat: one entry naming the 32-bit PE entry inside .text, then the end byte and zeros.
  EXPECT_EQ(image()[0x4000], 1);
  EXPECT_EQ(image()[0x4001], 8);
  EXPECT_EQ(at<u16>(0x4002), 0x014C);
  EXPECT_EQ(at<u32>(0x4004), 0x5000 + sym("compat_entry32"));
  EXPECT_GT(at<u32>(0x4004), 0x5000u);
  EXPECT_LT(at<u32>(0x4004), 0x5000 + read_file(KI_PM_BINARY).size());
  for (u32 o = 0x4008; o < 0x5000 && o < ki::tools::version_text_offset; ++o)
    ASSERT_EQ(image()[o], 0) << o;
  const u64 info = pm_part_file_offset + h.loader_info_offset;
  EXPECT_EQ(h.loader_info_offset, sym("loader_info_record"));
  EXPECT_EQ(0, std::memcmp(image().data() + info, "LToP", 4));
  EXPECT_EQ(at<u32>(info + 4), 16u);
  EXPECT_EQ(at<u32>(info + 8), 16u);
  EXPECT_EQ(at<u32>(info + 12), 0x80000009u);
}

TEST(ImageFormat, ChecksumWordMakesTheFileCrcAllOnesAndAnyFlipBreaksIt) {
  EXPECT_EQ(standard_crc32(KI_IMAGE_FILE), 0xFFFFFFFFul);
  // A name of this process's own: other build trees may run this test at the same time.
  const std::string copy =
      ::testing::TempDir() + "/kernel-image.flipped." + std::to_string(getpid());
  for (u64 off : {u64{0x1F1}, u64{0x5000 + 0x2CC + 100}, u64{image().size() / 2}, u64{image().size() - 1}}) {
    SCOPED_TRACE(off);
    auto bytes = image();
    bytes[off] ^= 0x01;
    ki::tools::write_file(copy, bytes);
    EXPECT_NE(standard_crc32(copy), 0xFFFFFFFFul);
  }
  std::remove(copy.c_str());
}

}  // namespace
