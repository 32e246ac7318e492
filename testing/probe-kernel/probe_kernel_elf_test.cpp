// The probe kernel as the packer sees it: a displacement must show through every list, and the
// check table must cross a block boundary of the frame. At the default address nothing is
// relocated, so the boot report alone cannot tell whether these hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "image/format/elf64.h"
#include "tools/file_io.h"
#include "tools/kernel_pack.h"

namespace {

using namespace ki;

struct probe_elf {
  std::vector<u8> bytes;
  std::map<std::string, u64> symbols;
  std::vector<elf::program_header> loads;

  template <typename T>
  T at(u64 off) const {
    T v;
    std::memcpy(&v, bytes.data() + off, sizeof v);
    return v;
  }
  u64 file_offset(u64 vaddr) const {
    for (const auto& p : loads)
      if (vaddr >= p.vaddr && vaddr < p.vaddr + p.filesz) return p.offset + (vaddr - p.vaddr);
    ADD_FAILURE() << std::hex << vaddr << " is not in the file";
    return 0;
  }
  u64 symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) ADD_FAILURE() << "no symbol " << name;
    return it == symbols.end() ? 0 : it->second;
  }
};

const probe_elf& kernel() {
  static const probe_elf k = [] {
    probe_elf k;
    k.bytes = tools::read_file(PROBE_KERNEL_ELF);
    const auto eh = k.at<elf::file_header>(0);
    for (u32 i = 0; i < eh.phnum; ++i) {
      const auto ph = k.at<elf::program_header>(eh.phoff + i * sizeof(elf::program_header));
      if (ph.type == elf::pt_load) k.loads.push_back(ph);
    }
    for (u32 i = 0; i < eh.shnum; ++i) {
      const auto sh = k.at<elf::section_header>(eh.shoff + i * sizeof(elf::section_header));
      if (sh.type != elf::sht_symtab) continue;
      const auto strtab = k.at<elf::section_header>(eh.shoff + sh.link * sizeof(elf::section_header));
      for (u64 off = 0; off + sizeof(elf::symbol) <= sh.size; off += sizeof(elf::symbol)) {
        const auto sym = k.at<elf::symbol>(sh.offset + off);
        k.symbols[reinterpret_cast<const char*>(k.bytes.data() + strtab.offset + sym.name)] = sym.value;
      }
    }
    return k;
  }();
  return k;
}

bool listed(const std::vector<u32>& list, u64 vaddr) {
  return std::find(list.begin(), list.end(), static_cast<u32>(vaddr)) != list.end();
}

TEST(ProbeKernelElf, EachRelocationListPatchesAProbeField) {
  const auto& k = kernel();
  const auto facts = tools::analyse_kernel_elf(k.bytes);

  // movq $imm32, %rax: REX.W C7 C0, then the sign-extended immediate.
  const u64 fn = k.symbol("probe_read_field_32s");
  const u64 fn_off = k.file_offset(fn);
  ASSERT_EQ(k.bytes[fn_off], 0x48);
  ASSERT_EQ(k.bytes[fn_off + 1], 0xC7);
  ASSERT_EQ(k.bytes[fn_off + 2], 0xC0);
  EXPECT_TRUE(listed(facts.lists.add32, fn + 3)) << "the 32S immediate is not in the 32-bit list";
  EXPECT_TRUE(listed(facts.lists.add32, k.symbol("probe_field_32")));
  EXPECT_TRUE(listed(facts.lists.add64, k.symbol("probe_field_64")));
  EXPECT_TRUE(listed(facts.lists.sub32, k.symbol("probe_field_inv32")));

  // Each field holds what the probe measures a displacement of zero against.
  EXPECT_EQ(k.at<u64>(k.file_offset(k.symbol("probe_field_64"))), k.symbol("probe_anchor_64"));
  EXPECT_EQ(k.at<s32>(fn_off + 3), static_cast<s32>(k.symbol("probe_anchor_32s")));
  EXPECT_EQ(k.at<u32>(k.file_offset(k.symbol("probe_field_32"))),
            static_cast<u32>(k.symbol("probe_anchor_32") - 0xFFFFFFFF80000000ull));
  const u64 inv = k.symbol("probe_field_inv32");
  EXPECT_EQ(k.at<u32>(k.file_offset(inv)), static_cast<u32>(0x2000 - inv));
}

// What every boot proves only if the kernel really has it: a per-processor segment linked at
// 0 whose fields are listed where they run while the kernel's offsets into it are not, and a
// memory-only segment that lies past the unpacked kernel's end.
TEST(ProbeKernelElf, CarriesAPerProcessorSegmentAndAMemoryOnlySegment) {
  const auto& k = kernel();
  const auto facts = tools::analyse_kernel_elf(k.bytes);
  const elf::program_header* percpu = nullptr;
  const elf::program_header* late = nullptr;
  for (const auto& p : k.loads) {
    if (p.vaddr == 0 && p.filesz != 0) percpu = &p;
    if (p.filesz == 0) late = &p;
  }
  ASSERT_TRUE(percpu) << "no segment linked at virtual 0";
  ASSERT_TRUE(late) << "no memory-only segment";

  const u64 runs_at = percpu->paddr + 0xFFFFFFFF80000000ull;
  EXPECT_EQ(runs_at, k.symbol("probe_percpu_load"));
  EXPECT_TRUE(listed(facts.lists.add64, runs_at + k.symbol("probe_percpu_field64")));
  EXPECT_TRUE(listed(facts.lists.add32, runs_at + k.symbol("probe_percpu_field_pc")));
  // Offsets into the segment are the same wherever the kernel runs.
  for (const auto* list : {&facts.lists.add64, &facts.lists.add32, &facts.lists.sub32}) {
    EXPECT_FALSE(listed(*list, k.symbol("probe_percpu_ref64")));
    EXPECT_FALSE(listed(*list, k.symbol("probe_percpu_ref32s") + 3));
  }
  EXPECT_EQ(k.at<u64>(k.file_offset(k.symbol("probe_percpu_ref64"))), 8u);

  const u64 unpacked = tools::pack_kernel(k.bytes, 1).constants.unpacked_length;
  // The UEFI report also relies on it: the stub's footprint is then the kernel's memory size.
  EXPECT_GT(late->paddr - 0x1000000, unpacked) << "the memory-only segment lies inside the file";
  EXPECT_EQ(facts.mem_size, late->paddr + late->memsz - 0x1000000);
}

TEST(ProbeKernelElf, CheckTableCrossesAFrameBlockBoundary) {
  const auto& k = kernel();
  const u64 start = k.file_offset(k.symbol("probe_table"));
  const u64 end = k.file_offset(k.symbol("probe_table_end") - 1) + 1;
  EXPECT_LT(start, tools::lz4_block_bytes);
  EXPECT_GT(end, tools::lz4_block_bytes);
}

TEST(ProbeKernelElf, LinkedAsTheKernelFormatSays) {
  const auto& k = kernel();
  const auto eh = k.at<elf::file_header>(0);
  EXPECT_EQ(eh.entry, 0x1000000u) << "the entry opens the kernel, as a physical address";
  ASSERT_FALSE(k.loads.empty());
  EXPECT_EQ(k.loads.front().vaddr, 0xFFFFFFFF81000000ull);
  for (const auto& p : k.loads) {
    if (p.vaddr != 0) {
      EXPECT_EQ(p.vaddr - p.paddr, 0xFFFFFFFF80000000ull);
    }
    EXPECT_EQ(p.align % 0x200000, 0u);
    EXPECT_GE(p.paddr, 0x1000000u);
  }
}

}  // namespace
