/*
 * Turns a kernel ELF file into a compressed frame plus the constants that describe it. pack_kernel
 * drives the work: analyse_kernel_elf checks the file and derives its sizes and the addresses to
 * patch, encode_reloc_lists writes those addresses behind the ELF bytes, and lz4_legacy_pack
 * compresses both together. constants_assembly then prints the resulting constants as assembler
 * source. The steps share no state beyond the values they pass on, but their order is fixed, since
 * the lengths are known only once the lists and the frame exist. Input that breaks a rule ends in
 * a tool_error with the reason.
 */
#include "tools/kernel_pack.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "image/decompressor/unpack.h"
#include "image/format/elf64.h"

namespace ki::tools {
namespace {

template <typename T>
T read_at(std::span<const u8> bytes, u64 off, const char* what) {
  // The offset is compared before the subtraction, so the subtraction cannot wrap, and no sum of
  // untrusted values is formed.
  if (off > bytes.size() || bytes.size() - off < sizeof(T))
    throw tool_error(std::string("kernel ELF truncated: ") + what + " at " + hex(off) +
                     " lies past the end of the file");
  T v;
  // The file gives no promise of alignment, so the value is copied and not read through a cast
  // pointer.
  std::memcpy(&v, bytes.data() + off, sizeof(T));
  return v;
}

// Rounds up by masking, so a must be a power of two: align_up(0x1001, 0x1000) is 0x2000, and
// 0x1000 stays as it is.
constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// The header tables are copies, but bytes only borrows the caller's memory, which must outlive the
// view. Both tables keep the file's order, so a section index found in the file can index shdrs
// directly.
struct elf_view {
  std::span<const u8> bytes;
  elf::file_header eh{};
  std::vector<elf::program_header> phdrs;
  std::vector<elf::section_header> shdrs;
};

elf_view open_elf(std::span<const u8> bytes) {
  elf_view v;
  v.bytes = bytes;
  // The length is tested first because memcmp reads four bytes. A file with the magic but a cut
  // header is refused by read_at just below.
  if (bytes.size() < 4 || std::memcmp(bytes.data(), elf::magic, 4) != 0)
    throw tool_error("not an ELF file (no ELF magic)");
  v.eh = read_at<elf::file_header>(bytes, 0, "ELF header");
  if (v.eh.ident[4] != elf::class64 || v.eh.ident[5] != elf::data_lsb)
    throw tool_error("not a little-endian ELF64 file");
  if (v.eh.machine != elf::machine_x86_64) throw tool_error("not an x86-64 ELF file");
  if (v.eh.type != elf::type_exec) throw tool_error("not an ELF executable (type " +
                                                    std::to_string(v.eh.type) + ")");
  if (v.eh.phnum == 0) throw tool_error("ELF file has no program headers");
  // The loop below steps by a fixed 56 bytes, so a file with any other entry size is refused and
  // not misread.
  if (v.eh.phentsize != sizeof(elf::program_header))
    throw tool_error("unexpected program header size " + std::to_string(v.eh.phentsize));
  for (u32 i = 0; i < v.eh.phnum; ++i)
    v.phdrs.push_back(read_at<elf::program_header>(bytes, v.eh.phoff + u64{i} * 56,
                                                   "program header"));
  // Section headers are optional: without them shdrs stays empty and the relocation pass has
  // nothing to visit.
  if (v.eh.shnum != 0) {
    if (v.eh.shentsize != sizeof(elf::section_header))
      throw tool_error("unexpected section header size " + std::to_string(v.eh.shentsize));
    for (u32 i = 0; i < v.eh.shnum; ++i)
      v.shdrs.push_back(read_at<elf::section_header>(bytes, v.eh.shoff + u64{i} * 64,
                                                     "section header"));
  }
  return v;
}

// One LOAD segment as place_of needs it. The memory size is left out because a relocated field
// must have file bytes.
struct load_segment {
  u64 offset, vaddr, paddr, filesz;
  // Linked at the standard virtual-to-physical offset; otherwise (per-processor data linked at
  // 0) its link-time addresses are offsets that stay put when the kernel moves.
  bool standard() const { return vaddr - paddr == kernel_virt_to_phys; }
};

// Where a relocated field runs, as a kernel virtual address, and whether the address the
// linker took for it moves with the kernel.
struct field_place {
  u64 runtime;
  bool moves;
};

// Serves only the refusal message. It includes kinds the relocation switch accepts under some
// conditions, such as R_X86_64_PC64, because those can be refused too.
const char* reloc_name(u32 type) {
  switch (type) {
    case 3: return "R_X86_64_GOT32";
    case 5: return "R_X86_64_COPY";
    case 6: return "R_X86_64_GLOB_DAT";
    case 7: return "R_X86_64_JUMP_SLOT";
    case 8: return "R_X86_64_RELATIVE";
    case 9: return "R_X86_64_GOTPCREL";
    case 12: return "R_X86_64_16";
    case 13: return "R_X86_64_PC16";
    case 14: return "R_X86_64_8";
    case 15: return "R_X86_64_PC8";
    case 24: return "R_X86_64_PC64";
    case 25: return "R_X86_64_GOTOFF64";
    case 26: return "R_X86_64_GOTPC32";
    case 41: return "R_X86_64_GOTPCRELX";
    case 42: return "R_X86_64_REX_GOTPCRELX";
    default: return "unsupported kind";
  }
}

}  // namespace

// Works in three steps: the LOAD segments give sizes and moves, the relocations give the patch
// lists, and the end of those lists is then checked against the moves. The last check has to wait,
// because the number of entries decides how far the lists reach.
kernel_facts analyse_kernel_elf(std::span<const u8> bytes) {
  const elf_view v = open_elf(bytes);
  kernel_facts f;
  f.entry = v.eh.entry;
  if (v.eh.phoff + u64{v.eh.phnum} * 56 > bytes.size())
    throw tool_error("kernel ELF truncated: program header table past the end of the file");

  std::vector<load_segment> loads;
  struct move { u64 src, dst, len, vaddr; };
  std::vector<move> moves;
  u64 mem_end = 0, exec_end = 0;
  // Optional, because offset 0 is a valid destination and could not also mean that no writable
  // segment was found.
  std::optional<u64> first_writable;
  for (const auto& ph : v.phdrs) {
    if (ph.type != elf::pt_load) continue;
    if (ph.align & (segment_alignment - 1))
      throw tool_error("LOAD segment at " + hex(ph.vaddr) + " is aligned to " + hex(ph.align) +
                       ", not a multiple of 2 MiB");
    if (ph.paddr < kernel_phys_base)
      throw tool_error("LOAD segment at " + hex(ph.vaddr) + " has physical address " +
                       hex(ph.paddr) + ", below the kernel's base of 16 MiB");
    // A segment without file bytes moves nothing, wherever its offset points.
    if (ph.filesz != 0 && (ph.offset > bytes.size() || bytes.size() - ph.offset < ph.filesz))
      throw tool_error("kernel ELF truncated: LOAD segment at " + hex(ph.vaddr) +
                       " lies past the end of the file");
    // Together with the wrap check below, this also keeps dst + filesz from wrapping in the
    // overlap tests.
    if (ph.memsz < ph.filesz) throw tool_error("LOAD segment at " + hex(ph.vaddr) +
                                               " is smaller in memory than in the file");
    // Destinations count from the kernel's base: physical address 0x1200000 becomes 0x200000. The
    // check of paddr above keeps this from going below zero.
    const u64 dst = ph.paddr - kernel_phys_base;
    // A wrapped end would shrink the memory the kernel is given.
    if (ph.memsz > ~u64{0} - dst)
      throw tool_error("LOAD segment at " + hex(ph.vaddr) + " wraps the address space");
    if (ph.filesz != 0) moves.push_back({ph.offset, dst, ph.filesz, ph.vaddr});
    // Segments without file bytes are listed here too and count towards the memory size, though
    // they cause no move.
    loads.push_back({ph.offset, ph.vaddr, ph.paddr, ph.filesz});
    mem_end = std::max(mem_end, dst + ph.memsz);
    if (ph.flags & elf::pf_x) exec_end = std::max(exec_end, dst + ph.memsz);
    if ((ph.flags & elf::pf_w) && (!first_writable || dst < *first_writable)) first_writable = dst;
  }
  if (loads.empty()) throw tool_error("ELF file has no LOAD segment");
  // Segments are moved one after the other in table order; none may land on a later one's bytes.
  for (size_t i = 0; i < moves.size(); ++i)
    for (size_t j = i + 1; j < moves.size(); ++j)
      if (moves[i].dst < moves[j].src + moves[j].len && moves[j].src < moves[i].dst + moves[i].len)
        throw tool_error("LOAD segment " + std::to_string(i) +
                         " would be moved over the file bytes of a later LOAD segment");
  f.mem_size = align_up(mem_end, 0x1000);
  f.protect_size = align_up(exec_end, 0x1000);
  // Loaders that do not protect the range boot such a kernel; UEFI boots would not.
  f.writable_in_protected = first_writable && *first_writable < f.protect_size;
  if (f.mem_size > kernel_mem_size_limit)
    throw tool_error("kernel needs " + hex(f.mem_size) + " bytes of memory; at most " +
                     hex(kernel_mem_size_limit) + " fit the randomized virtual placement");
  // The highest offset at which an eight-byte field still ends inside the kernel's memory: for
  // 0x200000 bytes it is 0x1FFFF8.
  f.reloc_limit = static_cast<u32>(f.mem_size - 8);
  // The unpacker rebases the entry as a physical address (16 MiB + offset).
  if (f.entry >= kernel_virt_base)
    throw tool_error("entry point " + hex(f.entry) +
                     " is a virtual address; the ELF entry must be the physical one");
  if (f.entry < kernel_phys_base || f.entry - kernel_phys_base >= f.mem_size)
    throw tool_error("entry point " + hex(f.entry) + " lies outside the kernel");

  const u64 virt_start = kernel_virt_base;
  const u64 virt_end = kernel_virt_base + f.mem_size;
  // The field is found by its file position: link-time addresses of segments linked at 0 can
  // coincide with each other, file bytes cannot.
  auto place_of = [&](const elf::section_header& sec, u64 addr, u64 width) -> std::optional<field_place> {
    // The address is turned into a distance from the section start, and the whole width must fit
    // in what remains. Comparing differences avoids sums that could wrap.
    if (addr < sec.addr || addr - sec.addr > sec.size || sec.size - (addr - sec.addr) < width)
      return std::nullopt;
    const u64 file_off = sec.offset + (addr - sec.addr);
    // The field must lie completely within one segment's file bytes. In a segment with file offset
    // 0x200000 and physical address 0x1000000, a field at file offset 0x200010 runs at
    // kernel_virt_to_phys + 0x1000010.
    for (const auto& s : loads)
      if (file_off >= s.offset && file_off - s.offset <= s.filesz &&
          s.filesz - (file_off - s.offset) >= width)
        return field_place{s.paddr + kernel_virt_to_phys + (file_off - s.offset), s.standard()};
    return std::nullopt;
  };

  for (const auto& sh : v.shdrs) {
    // This comes before the test of the target section, so a REL section is refused even if it
    // only serves debug information.
    if (sh.type == elf::sht_rel) throw tool_error("REL relocation sections are not supported");
    if (sh.type != elf::sht_rela) continue;
    // Both indexes come from the file and are used on shdrs right below.
    if (sh.info >= v.shdrs.size() || sh.link >= v.shdrs.size())
      throw tool_error("relocation section refers to a missing section");
    const auto& target_sec = v.shdrs[sh.info];
    if (!(target_sec.flags & elf::shf_alloc)) continue;  // debug information and the like
    f.has_relocations = true;
    const auto& symtab = v.shdrs[sh.link];
    if (symtab.type != elf::sht_symtab) throw tool_error("relocation section without a symbol table");
    if (sh.entsize != sizeof(elf::rela)) throw tool_error("unexpected relocation entry size");
    if (sh.offset > bytes.size() || bytes.size() - sh.offset < sh.size)
      throw tool_error("kernel ELF truncated: relocation section past the end of the file");
    for (u64 off = 0; off + sizeof(elf::rela) <= sh.size; off += sizeof(elf::rela)) {
      const auto r = read_at<elf::rela>(bytes, sh.offset + off, "relocation");
      const u32 type = elf::rela_type(r.info);
      const u32 symi = elf::rela_symbol(r.info);
      // A field follows the kernel when its symbol names a kernel address. Symbols outside
      // the kernel's range stay put: absolute ones, and offsets into sections linked at 0
      // (per-processor data). Linker-script symbols outside sections come out absolute
      // although they may name kernel addresses; their value tells which they are.
      bool moves_with_kernel = false;
      if (symi != 0) {
        // The index is widened before the multiplication, which could overflow 32 bits. read_at
        // still checks that the symbol lies inside the file.
        if (u64{symi} * sizeof(elf::symbol) >= symtab.size)
          throw tool_error("relocation refers to a missing symbol");
        const auto sym = read_at<elf::symbol>(bytes, symtab.offset + u64{symi} * 24, "symbol");
        // The end is included, so a symbol that marks the first byte after the kernel moves along
        // with it.
        const bool in_kernel = sym.value >= virt_start && sym.value <= virt_end;
        // An absolute symbol is judged by value alone. Others must also be defined in a section
        // that is loaded; undefined symbols and the remaining reserved indexes keep
        // moves_with_kernel false.
        if (sym.shndx == elf::shn_abs)
          moves_with_kernel = in_kernel;
        else if (sym.shndx != elf::shn_undef && sym.shndx < elf::shn_loreserve)
          moves_with_kernel = in_kernel && sym.shndx < v.shdrs.size() &&
                              (v.shdrs[sym.shndx].flags & elf::shf_alloc) != 0;
      }
      auto place = [&](u64 width) {
        const auto p = place_of(target_sec, r.offset, width);
        if (!p)
          throw tool_error("relocated field at " + hex(r.offset) +
                           " lies outside the kernel's loaded image");
        return *p;
      };
      // Lists hold the low 32 bits of the field's virtual address. An address below
      // kernel_virt_base would wrap to a huge difference here and be refused as well.
      auto record = [&](std::vector<u32>& list, const field_place& p) {
        if (p.runtime - kernel_virt_base > f.reloc_limit)
          throw tool_error("relocated field at " + hex(r.offset) + " lies past the patch limit");
        list.push_back(static_cast<u32>(p.runtime));
      };
      auto refuse = [&] {
        throw tool_error(std::string("relocation ") + reloc_name(type) + " (" +
                         std::to_string(type) + ") at " + hex(r.offset) +
                         " cannot be listed for a kernel that moves");
      };
      // A PC-relative field changes when exactly one of its place and its target moves: a
      // moving place aimed at a fixed address loses the displacement, a fixed place (linked
      // at 0) aimed at the kernel gains it.
      auto pc_relative = [&](u64 width, std::vector<u32>* gains, std::vector<u32>* loses) {
        // The place is looked up before anything is decided, so a field outside the loaded image
        // is refused even when it would need no patch.
        const auto p = place(width);
        // If both move or both stay, their distance is unchanged and the stored value remains
        // right.
        if (p.moves == moves_with_kernel) return;
        // The field holds target minus place. When the kernel moves up by 0x200000 and only the
        // place moves, the value must shrink by 0x200000; when only the target moves, it must grow
        // by as much.
        auto* list = p.moves ? loses : gains;
        // A null list means this direction has no list to go to. refuse() throws, so the line
        // after it is reached only with a list.
        if (!list) refuse();
        record(*list, p);
      };
      switch (static_cast<elf::reloc>(type)) {
        // These three store nothing that depends on where the kernel runs.
        case elf::reloc::none:
        case elf::reloc::size32:
        case elf::reloc::size64:
          break;
        case elf::reloc::abs64:
          if (moves_with_kernel) record(f.lists.add64, place(8));
          break;
        case elf::reloc::abs32:
        case elf::reloc::abs32s:
          if (moves_with_kernel) record(f.lists.add32, place(4));
          break;
        case elf::reloc::pc32:
        case elf::reloc::plt32:
          pc_relative(4, &f.lists.add32, &f.lists.sub32);
          break;
        case elf::reloc::pc64:
          // There is a list for 64-bit additions but none for 64-bit subtractions, so a moving
          // field aimed at a fixed address is refused.
          pc_relative(8, &f.lists.add64, nullptr);
          break;
        case elf::reloc::abs16:
        case elf::reloc::abs8:
          // A field this narrow has no list, so it is accepted only when its symbol stays put.
          if (moves_with_kernel) refuse();
          break;
        case elf::reloc::pc16:
          pc_relative(2, nullptr, nullptr);
          break;
        case elf::reloc::pc8:
          pc_relative(1, nullptr, nullptr);
          break;
        default:
          refuse();
      }
    }
  }
  // Two relocations can name the same field; listing its address once keeps the displacement from
  // being applied twice. unique drops only neighbours, so the sort must come first.
  for (auto* l : {&f.lists.add32, &f.lists.sub32, &f.lists.add64}) {
    std::sort(l->begin(), l->end());
    l->erase(std::unique(l->begin(), l->end()), l->end());
  }
  // The relocation lists follow the ELF bytes and are read after the moves: no move may land on
  // them. Beyond them the kernel's memory is free to take file bytes.
  const u64 lists_end =
      bytes.size() + 4 * (3 + f.lists.add32.size() + f.lists.sub32.size() + f.lists.add64.size());
  // The ELF bytes and the lists are written by the unpacking itself, so the written size starts
  // there and moves can only raise it.
  f.written_size = lists_end;
  for (const auto& m : moves) {
    // Tests the move against the range from bytes.size() to lists_end. With a file of 0x1000 bytes
    // and empty lists that range ends at 0x100C: a move may end at 0x1000 or start at 0x100C, but
    // not touch what lies between.
    if (m.dst < lists_end && bytes.size() < m.dst + m.len)
      throw tool_error("LOAD segment at " + hex(m.vaddr) +
                       " would be moved over the relocation lists after the ELF file");
    f.written_size = std::max(f.written_size, m.dst + m.len);
  }
  return f;
}

// Each list is preceded by a zero word, so a reader that starts at the last word and goes
// backwards meets add32, then sub32, then add64, each closed by its zero. One sub32 and two add32
// entries give 0, 0, s, 0, a, b: 24 bytes, or 4 * (3 + 3), the size analyse_kernel_elf reckons
// with.
std::vector<u8> encode_reloc_lists(const reloc_lists& lists) {
  std::vector<u8> out;
  auto put = [&](u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
  };
  put(0);
  for (u32 e : lists.add64) put(e);
  put(0);
  for (u32 e : lists.sub32) put(e);
  put(0);
  for (u32 e : lists.add32) put(e);
  return out;
}

// Writes the magic, then each block behind its own compressed length, and last the total unpacked
// length. Empty input has no blocks and gives eight bytes. The closing length has 32 bits, which
// is why larger input is refused at the start.
std::vector<u8> lz4_legacy_pack(std::span<const u8> data, int level) {
  if (data.size() > 0xFFFFFFFFull) throw tool_error("kernel too large to pack (over 4 GiB)");
  std::vector<u8> out;
  auto put = [&](u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
  };
  put(lz4_legacy_magic);
  // Sized for the worst case of a full block and reused for each one, so data that does not
  // compress still fits.
  std::vector<char> block(LZ4_compressBound(lz4_block_bytes));
  for (size_t pos = 0; pos < data.size(); pos += lz4_block_bytes) {
    const int n = static_cast<int>(std::min<size_t>(lz4_block_bytes, data.size() - pos));
    const int c = LZ4_compress_HC(reinterpret_cast<const char*>(data.data() + pos), block.data(),
                                  n, static_cast<int>(block.size()), level);
    if (c <= 0) throw tool_error("LZ4 compression failed");
    put(static_cast<u32>(c));
    out.insert(out.end(), block.begin(), block.begin() + c);
  }
  put(static_cast<u32>(data.size()));
  // Incompressible data grows slightly, so input within the limit can still give a frame beyond
  // it. pack_kernel relies on this check when it narrows the length to 32 bits.
  if (out.size() > 0xFFFFFFFFull) throw tool_error("packed kernel over 4 GiB");
  return out;
}

packed_kernel pack_kernel(std::span<const u8> elf, int level) {
  packed_kernel p;
  p.facts = analyse_kernel_elf(elf);
  std::vector<u8> unpacked(elf.begin(), elf.end());
  const auto tail = encode_reloc_lists(p.facts.lists);
  // The lists must follow the ELF bytes directly: analyse_kernel_elf placed them there when it
  // checked the moves and computed written_size.
  unpacked.insert(unpacked.end(), tail.begin(), tail.end());
  p.frame = lz4_legacy_pack(unpacked, level);
  p.constants.packed_length = static_cast<u32>(p.frame.size());
  // Counts the ELF file and the lists together, not the ELF file alone.
  p.constants.unpacked_length = static_cast<u32>(unpacked.size());
  p.constants.kernel_mem_size = p.facts.mem_size;
  p.constants.reloc_target_limit = p.facts.reloc_limit;
  p.constants.kernel_protect_size = p.facts.protect_size;
  p.constants.kernel_written_size = p.facts.written_size;
  return p;
}

// Prints constants in two forms: objects in read-only data that code can load, and absolute
// symbols whose value is the constant itself and which take no storage.
std::string constants_assembly(const build_constants& c) {
  std::string s =
      "/* Build constants of the packed kernel, written by ki_pack_kernel. */\n"
      "\t.section .rodata.kernel_constants,\"a\"\n\t.balign 8\n";
  auto object = [&](const char* name, u64 value, int width) {
    s += "\t.globl " + std::string(name) + "\n\t.hidden " + name + "\n\t.type " + name +
         ", @object\n\t.size " + name + ", " + std::to_string(width) + "\n" + name + ":\n\t" +
         (width == 8 ? ".quad " : ".long ") + hex(value) + "\n";
  };
  // The eight-byte objects come first, so the single .balign 8 serves all of them: the four-byte
  // ones follow at offsets 16, 20 and 24.
  object("kernel_mem_size", c.kernel_mem_size, 8);
  object("kernel_protect_size", c.kernel_protect_size, 8);
  object("packed_length", c.packed_length, 4);
  object("unpacked_length", c.unpacked_length, 4);
  object("reloc_target_limit", c.reloc_target_limit, 4);
  // Absolute copies for linker scripts and the image builder.
  auto absolute = [&](const char* name, u64 value) {
    s += "\t.globl " + std::string(name) + "_abs\n\t.set " + name + "_abs, " + hex(value) + "\n";
  };
  absolute("kernel_mem_size", c.kernel_mem_size);
  absolute("kernel_protect_size", c.kernel_protect_size);
  absolute("packed_length", c.packed_length);
  absolute("unpacked_length", c.unpacked_length);
  absolute("reloc_target_limit", c.reloc_target_limit);
  // This one exists only as an absolute symbol; no object is written for it.
  absolute("kernel_written_size", c.kernel_written_size);
  // Without this note the linker may take the object to need an executable stack.
  s += "\t.section .note.GNU-stack,\"\",@progbits\n";
  return s;
}

}  // namespace ki::tools
