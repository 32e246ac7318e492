/*
 * Assembles a bootable kernel image that is also a PE file, from the real-mode setup, the linked
 * protected-mode part and that part's symbols. build_image first checks the symbols against the
 * part's bytes and computes sizes, then fills one zeroed buffer: setup, PE headers, image header,
 * compat record, version text, protected-mode part. The checksum comes last because it covers
 * everything before it. Inconsistent input ends in a tool_error instead of a partial image.
 * parse_nm_output supplies the symbols, and in_place_footprint the memory the image asks for when
 * unpacking.
 */
#include "tools/image_build.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "image/format/image_header.h"
#include "image/format/pe_view.h"
#include "tools/crc32.h"
#include "tools/kernel_pack.h"

namespace ki::tools {
namespace {

// a must be a power of two, as the mask depends on it. align_up(0x1234, 0x1000) is 0x2000, and an
// aligned value stays as it is.
constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

void put8(std::vector<u8>& b, u32 off, u8 v) { b.at(off) = v; }
void put32(std::vector<u8>& b, u32 off, u32 v) {
  for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<u8>(v >> (8 * i));
}
void put_bytes(std::vector<u8>& b, u32 off, const void* p, usize n) {
  if (off + n > b.size()) throw tool_error("internal: write past the image");
  std::memcpy(b.data() + off, p, n);
}
// Little-endian and without a bounds check: callers establish the size first.
u32 get32(std::span<const u8> b, u64 off) {
  u32 v = 0;
  for (int i = 0; i < 4; ++i) v |= u32{b[off + i]} << (8 * i);
  return v;
}

struct section {
  const char* name;
  u32 vaddr, vsize, raw_offset, raw_size, characteristics;
};

constexpr u8 loader_info_bytes[16] = {'L', 'T', 'o', 'P', 16, 0, 0, 0, 16, 0, 0, 0, 0x09, 0, 0, 0x80};

// Symbol lookups for one build. base stays 0 until build_image sets it to head_entry32, so the
// offset functions are meaningful only after that. Plain sizes, the names ending in _abs, go
// through find or need and are not made relative. The table is held by reference and must outlive
// this object.
struct pm_symbols {
  const symbol_table& table;
  u64 base = 0;

  std::optional<u64> find(std::string_view name) const {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  u64 need(std::string_view name) const {
    auto v = find(name);
    if (!v) throw tool_error("the protected-mode part has no symbol " + std::string(name));
    return *v;
  }
  // Offset from the part's first byte.
  u64 offset(std::string_view name) const { return rel(name, need(name)); }
  std::optional<u64> offset_if(std::string_view name) const {
    auto v = find(name);
    if (!v) return std::nullopt;
    return rel(name, *v);
  }
  u64 rel(std::string_view name, u64 v) const {
    // Without this the unsigned subtraction would wrap to a huge offset.
    if (v < base)
      throw tool_error("symbol " + std::string(name) + " lies before head_entry32");
    return v - base;
  }
};

}  // namespace

symbol_table parse_nm_output(std::string_view text) {
  symbol_table t;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string value, type, name;
    // A line such as "U name" has two words, so the third extraction fails and the line is
    // skipped.
    if (!(ls >> value >> type >> name)) continue;  // undefined symbols carry no value
    // Keeps lines of other text away from stoull, which throws when it finds no number.
    if (value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    // emplace keeps the first value when a name, such as a local symbol, occurs twice.
    t.emplace(name, std::stoull(value, nullptr, 16));
  }
  return t;
}

u64 in_place_footprint(u64 unpacked, u64 packed, u64 packed_offset, u64 pm_mem_size,
                       u64 kernel_mem_size, u64 kernel_written_size) {
  // LZ4 expands a block of n bytes to at most n + n/255 + 16; each block also has its size word.
  const u64 blocks = (unpacked + lz4_block_bytes - 1) / lz4_block_bytes;
  // The 20 per block is the 16 spare bytes plus the 4-byte size word; the + 1 makes up for the
  // rounded-down division.
  const u64 expansion = unpacked / 255 + 1 + blocks * 20 + 8;
  const u64 slack = 0x1000;
  // The packed kernel's end, placed at least this far behind the output's end; the code after
  // it still runs while the segments are moved.
  const u64 need = std::max(unpacked + expansion, kernel_written_size) + slack;
  // The protected-mode part sits at the end of the footprint, so the packed data ends at footprint
  // - pm_mem_size + behind, and that must reach need. For 65536 unpacked bytes in one block,
  // expansion is 286 and need 69918. With behind at 30716 and pm_mem_size at 36864 this gives
  // 76066, rounded up to 0x13000.
  const u64 behind = packed_offset + packed;
  // The comparison guards the unsigned subtraction: when the packed data already ends far enough
  // back, the part's own memory is enough.
  const u64 in_place = need > behind ? need - behind + pm_mem_size : pm_mem_size;
  return align_up(std::max({in_place, kernel_mem_size, pm_mem_size}), 0x1000);
}

std::string image_version_text(const build_facts& b) {
  char date[64];
  const std::time_t t = static_cast<std::time_t>(b.date);
  std::tm tm{};
  // gmtime_r gives UTC, so the text does not depend on the build machine's time zone. strftime
  // returns 0 when the buffer is too small.
  if (!gmtime_r(&t, &tm) || !std::strftime(date, sizeof date, "%a %b %e %H:%M:%S UTC %Y", &tm))
    throw tool_error("the build date " + std::to_string(b.date) + " cannot be printed");
  return b.release + " (" + b.builder + "@" + b.host + ") #" + std::to_string(b.build_number) +
         " " + date;
}

u16 entry_capabilities_of(const symbol_table& symbols) {
  // Capabilities follow from which symbols were linked in, so renaming an entry symbol silently
  // drops its bit.
  auto has = [&](std::string_view name) { return symbols.find(name) != symbols.end(); };
  u16 caps = 0;
  if (has("head_entry64")) caps |= hdr::cap_entry64 | hdr::cap_entry64_above_4g;
  // The 32-bit handover entry only declines until the 32-bit path behind it exists.
  if (has("efi_handoff_entry32") && has("mixed_mode_common32")) caps |= hdr::cap_handoff32;
  if (has("efi_handoff_entry64")) caps |= hdr::cap_handoff64;
  if (has("efi_stub_entry")) caps |= hdr::cap_firmware_stub;
  if (has("select_paging_levels")) caps |= hdr::cap_paging_5level;
  if (has("paging_toggle_trampoline")) caps |= hdr::cap_paging_switch;
  return caps;
}

std::vector<u8> placeholder_setup() {
  // Large enough for the size check in build_image, which wants at least 0x465c bytes and at most
  // 0x5000.
  std::vector<u8> s(0x4660, 0);
  // Reached through the entry jump at 0x200: no real-mode setup yet, so stop here.
  const u8 halt[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp back to the hlt
  // The final EB FD jumps 3 bytes back from 0x270 to 0x26D, the hlt, so a wakeup halts again.
  std::memcpy(s.data() + 0x26C, halt, sizeof halt);
  put32(s, setup_tail_offset, setup_tail_signature);
  return s;
}

std::vector<u8> build_image(const image_inputs& in, image_layout* layout) {
  pm_symbols sym{in.symbols};
  // Has to precede every offset call, since those subtract base.
  sym.base = sym.need("head_entry32");
  const std::span<const u8> pm(in.pm);

  // A mismatch here means that the bytes and the symbols do not describe the same link.
  const u64 file_end = sym.offset("pm_file_end");
  if (file_end != pm.size())
    throw tool_error("the protected-mode part is " + hex(pm.size()) +
                     " bytes but pm_file_end says " + hex(file_end));
  // The 64-bit entry is reached at a fixed distance from the load address, with no header field to
  // say otherwise.
  if (sym.offset("head_entry64") != 0x200)
    throw tool_error("head_entry64 lies at " + hex(sym.offset("head_entry64")) +
                     ", not 0x200 bytes after head_entry32");
  const u64 packed_start = sym.offset("packed_kernel_start");
  const u64 packed_end = sym.offset("packed_kernel_end");
  if (packed_start != packed_kernel_offset)
    throw tool_error("the packed kernel starts at " + hex(packed_start) + ", not at 0x2cc");
  // Twelve bytes leave room for the magic and the trailer without overlap, so both get32 calls
  // below stay in range.
  if (packed_end < packed_start + 12 || packed_end > pm.size())
    throw tool_error("the packed kernel's end " + hex(packed_end) +
                     " does not lie inside the protected-mode part's file bytes");
  const std::span<const u8> packed = pm.subspan(packed_start, packed_end - packed_start);
  if (get32(packed, 0) != lz4_legacy_magic)
    throw tool_error("the packed kernel does not start with the LZ4 legacy frame magic");
  // The last four bytes of the packed kernel hold its unpacked size.
  const u64 unpacked = get32(packed, packed.size() - 4);
  // The two length symbols are optional; when present they must agree with the packed bytes.
  if (auto v = sym.find("packed_length_abs"); v && *v != packed.size())
    throw tool_error("packed_length " + hex(*v) + " differs from the packed kernel's size " +
                     hex(packed.size()));
  if (auto v = sym.find("unpacked_length_abs"); v && *v != unpacked)
    throw tool_error("unpacked_length " + hex(*v) + " differs from the packed kernel's trailer " +
                     hex(unpacked));
  const u64 kernel_mem = sym.need("kernel_mem_size_abs");
  // Without its own symbol, the written size is taken to be the unpacked size.
  const u64 written = sym.find("kernel_written_size_abs").value_or(unpacked);

  const u64 mem_end = sym.offset("pm_mem_end");
  if (mem_end < pm.size()) throw tool_error("pm_mem_end lies before the end of the file bytes");
  // Memory size of the part, including what lies beyond its file bytes, in whole pages.
  const u64 pm_mem = align_up(mem_end, pe::section_alignment);

  const u64 info = sym.offset("loader_info_record");
  if (info % 4 != 0 || info + 16 > pm.size())
    throw tool_error("loader_info_record at " + hex(info) +
                     " is not a 4-byte aligned record inside the file bytes");
  // An absent optional entry passes through as nullopt; a present one must lie in bytes that the
  // file really carries, not in memory beyond them.
  auto code_entry = [&](const char* name, std::optional<u64> off) {
    if (off && *off >= pm.size())
      throw tool_error(std::string(name) + " at " + hex(*off) +
                       " lies outside the protected-mode part's file bytes");
    return off;
  };
  const u64 pe_entry = *code_entry("pe_image_entry", sym.offset("pe_image_entry"));
  const auto compat = code_entry("compat_entry32", sym.offset_if("compat_entry32"));
  const auto handoff = code_entry("efi_handoff_entry32", sym.offset_if("efi_handoff_entry32"));
  if (handoff) {
    const auto h64 = code_entry("efi_handoff_entry64", sym.offset_if("efi_handoff_entry64"));
    // The header has one handover field, filled from the 32-bit entry, so the 64-bit entry must
    // keep this fixed distance.
    if (h64 && *h64 != *handoff + 0x200)
      throw tool_error("efi_handoff_entry64 does not lie 0x200 bytes after efi_handoff_entry32");
  }

  // The 4 bytes reserve room for the checksum even when the part ends exactly on an alignment
  // boundary.
  const u64 total = align_up(pm_file_offset + pm.size() + 4, pe::file_alignment);
  const u64 image_size = align_up(std::max<u64>(pm_file_offset + pm_mem, total), pe::section_alignment);
  const u64 footprint = in_place_footprint(unpacked, packed.size(), packed_start, pm_mem, kernel_mem, written);
  // Checked before the casts to u32 below, which would otherwise cut the values silently.
  if (image_size > 0xFFFFFFFFull || footprint > 0xFFFFFFFFull)
    throw tool_error("the image does not fit the 32-bit fields of its header");

  u64 data_start;
  if (auto d = sym.offset_if("pm_data_start")) {
    // .data must start on a page of its own because .text and .data get different permissions;
    // offset 0 would leave .text empty.
    if (*d % pe::section_alignment || *d > pm.size() || *d == 0)
      throw tool_error("pm_data_start " + hex(*d) +
                       " is not a page-aligned offset inside the file bytes");
    data_start = pm_file_offset + *d;
  } else {
    // Without a marked start of the writable data, only the last file page is .data.
    data_start = std::max<u64>(pm_file_offset + pe::section_alignment,
                               (pm_file_offset + pm.size()) & ~u64{pe::section_alignment - 1});
    // A short part can end before the page chosen above. Moving the start back keeps total -
    // data_start from wrapping.
    if (data_start >= total) data_start = total & ~u64{pe::section_alignment - 1};
  }

  std::vector<u8> img(total, 0);

  // Setup sectors, then what the tool owns inside them.
  // An image without its setup boots from no BIOS loader; the placeholder is never implied.
  if (!in.setup)
    throw tool_error("no real-mode setup given (the placeholder that halts only when asked for)");
  const std::vector<u8>& setup = *in.setup;
  // Also makes the get32 of the tail signature safe to index.
  if (setup.size() < setup_tail_offset + 4 || setup.size() > pm_file_offset)
    throw tool_error("the real-mode setup is " + hex(setup.size()) +
                     " bytes; it must reach past 0x465c and end by 0x5000");
  if (get32(setup, setup_tail_offset) != setup_tail_signature)
    throw tool_error("the real-mode setup has no tail signature 0x5a5aaa55 at 0x4658");
  // The setup's first 0x200 bytes are ignored, since sector 0 is built here.
  put_bytes(img, 0x200, setup.data() + 0x200, setup.size() - 0x200);

  // Sector 0: MZ stub, PE/COFF headers, section table, 0xFF filler.
  mz_stub mz{};
  std::memcpy(mz.magic, pe::mz_magic, sizeof mz.magic);
  mz.pe_header_offset = pe_signature_offset;
  put_bytes(img, mz_stub_offset, &mz, sizeof mz);
  put_bytes(img, pe_signature_offset, pe::signature, sizeof pe::signature);

  coff_file_header coff{};
  coff.machine = pe::machine_x86_64;
  coff.section_count = pe_section_count;
  coff.symbol_count = pe::coff_symbol_count;
  coff.optional_header_size = sizeof(pe32plus_optional_header);
  coff.characteristics = pe::coff_characteristics;
  put_bytes(img, coff_header_offset, &coff, sizeof coff);

  const u32 text_size = static_cast<u32>(data_start - pm_file_offset);
  // Every section's virtual address equals its file offset, so a file offset can serve directly as
  // an RVA. The virtual size of .data runs to image_size, past its raw bytes, to cover memory the
  // file does not store.
  const section sections[pe_section_count] = {
      {".setup", 0x1000, 0x3000, 0x1000, 0x3000, pe::section_readable_discardable_data},
      {".compat", compat_offset, 0x1000, compat_offset, 0x1000, pe::section_readable_discardable_data},
      {".text", pm_file_offset, text_size, pm_file_offset, text_size, pe::section_code},
      {".data", static_cast<u32>(data_start), static_cast<u32>(image_size - data_start),
       static_cast<u32>(data_start), static_cast<u32>(total - data_start), pe::section_writable_data},
  };
  pe32plus_optional_header opt{};
  opt.magic = pe::optional_magic_pe32plus;
  opt.linker_version_major = pe::linker_version_major;
  opt.linker_version_minor = pe::linker_version_minor;
  opt.code_size = text_size;
  opt.initialized_data_size = sections[3].vsize;
  opt.entry_point_rva = static_cast<u32>(pm_file_offset + pe_entry);
  opt.code_base = pm_file_offset;
  opt.section_alignment = pe::section_alignment;
  opt.file_alignment = pe::file_alignment;
  opt.image_version_major = pe::image_version_major;
  opt.image_size = static_cast<u32>(image_size);
  opt.headers_size = pe::headers_size;
  opt.subsystem = pe::subsystem_efi_application;
  opt.dll_characteristics = pe::dll_nx_compatible;
  opt.data_directory_count = pe_data_directory_count;  // all empty
  put_bytes(img, optional_header_offset, &opt, sizeof opt);
  for (u32 i = 0; i < pe_section_count; ++i) {
    pe_section_header e{};
    // Copied without a terminator; the zeroed entry pads shorter names.
    std::memcpy(e.name, sections[i].name, std::strlen(sections[i].name));
    e.virtual_size = sections[i].vsize;
    e.virtual_address = sections[i].vaddr;
    e.raw_size = sections[i].raw_size;
    e.raw_offset = sections[i].raw_offset;
    e.characteristics = sections[i].characteristics;
    put_bytes(img, section_table_offset + i * u32{sizeof e}, &e, sizeof e);
  }
  std::fill(img.begin() + pe_view_end, img.begin() + image_header_offset, 0xFF);

  // image_header, then the bytes around it that it does not cover.
  image_header h{};
  // The boot sector is not counted, hence the - 1: a part at 0x5000 gives 40 - 1 = 39 sectors of
  // 512 bytes.
  h.realmode_sectors = pm_part_file_offset / image_sector_size - 1;
  h.root_readonly = hdr::root_readonly;
  // Counts 16-byte units up to the end of the file, so padding and checksum are included: 0x20000
  // bytes give 0x2000.
  h.pm_part_paragraphs = static_cast<u32>((total - pm_file_offset) / 16);
  h.video_mode_request = hdr::video_mode_request;
  h.boot_sector_mark = hdr::boot_sector_mark;
  std::memcpy(h.entry_jump, hdr::entry_jump, 2);
  h.header_magic = hdr::header_magic;
  h.protocol_version = hdr::protocol_version;
  h.legacy_load_segment = hdr::legacy_load_segment;
  h.version_text_offset = hdr::version_text_offset;
  h.load_mode_flags = hdr::load_mode_flags;
  h.old_cmdline_move_size = hdr::old_cmdline_move_size;
  h.pm_entry_address = hdr::pm_entry_address;
  h.realmode_heap_limit = hdr::realmode_heap_limit;
  h.initrd_limit = hdr::initrd_limit;
  h.load_alignment = hdr::load_alignment;
  h.may_relocate = hdr::may_relocate;
  h.min_align_log2 = hdr::min_align_log2;
  h.entry_capabilities = entry_capabilities_of(in.symbols);
  h.cmdline_max_len = hdr::cmdline_max_len;
  h.packed_kernel_offset = hdr::packed_kernel_offset;
  h.packed_kernel_length = static_cast<u32>(packed.size());
  h.default_load_base = hdr::default_load_base;
  h.unpack_footprint = static_cast<u32>(footprint);
  // Stays 0 when the part has no 32-bit handover symbol.
  h.handoff_entry_offset = handoff ? static_cast<u32>(*handoff) : 0;
  h.loader_info_offset = static_cast<u32>(info);
  put_bytes(img, image_header_offset, &h, sizeof h);

  // .compat: the 32-bit PE entry when the part has one, then the end byte.
  u32 c = compat_offset;
  if (compat) {
    compat_entry_record r{};
    r.type = pe::compat_record_entry32;
    r.size = sizeof r;
    r.machine = pe::machine_i386;
    r.entry_rva = static_cast<u32>(pm_file_offset + *compat);
    put_bytes(img, c, &r, sizeof r);
    // Moves the end byte behind the record; without a record it lands at the start of .compat.
    c += sizeof r;
  }
  put8(img, c, pe::compat_record_end);

  // The + 1 is the terminating zero, which is copied along with the text.
  if (in.version_text.size() + 1 > setup_tail_offset - version_text_offset)
    throw tool_error("the version text is longer than the " +
                     std::to_string(setup_tail_offset - version_text_offset - 1) +
                     " characters its place holds");
  put_bytes(img, version_text_offset, in.version_text.c_str(), in.version_text.size() + 1);

  put_bytes(img, pm_file_offset, pm.data(), pm.size());
  const u32 info_at = static_cast<u32>(pm_file_offset + info);
  // The record's place must be blank or already hold the expected bytes; other content suggests
  // that the symbol points at something else, which the write below would destroy.
  const bool blank = std::all_of(img.begin() + info_at, img.begin() + info_at + 16,
                                 [](u8 b) { return b == 0; });
  if (!blank && std::memcmp(img.data() + info_at, loader_info_bytes, 16) != 0)
    throw tool_error("loader_info_record holds other bytes than the LToP record");
  put_bytes(img, info_at, loader_info_bytes, 16);

  // Must stay the last write, as a later change would invalidate it. The register is stored
  // without the final inversion, little-endian, so running crc32_register over the whole file ends
  // in 0.
  put32(img, static_cast<u32>(total - 4),
        crc32_register(std::span<const u8>(img.data(), total - 4)));

  // layout may be null; it is filled only once the image is complete, so a throw leaves it
  // untouched.
  if (layout) {
    layout->file_size = static_cast<u32>(total);
    layout->pm_mem_size = static_cast<u32>(pm_mem);
    layout->unpack_footprint = static_cast<u32>(footprint);
    layout->text_size = text_size;
    layout->data_start = static_cast<u32>(data_start);
  }
  return img;
}

}  // namespace ki::tools
