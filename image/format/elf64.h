/*
 * Constants and records for reading ELF64 files, with small helpers that split and build the
 * packed info fields of symbols and relocations. The records mirror the file's bytes, so field
 * order and width must not change; the size assertions catch padding or a wrong width, but not two
 * swapped fields of equal size.
 */
#pragma once
// The parts of the ELF64 format that the host tools and the module host read, as the published
// format defines them.
#include "image/format/types.h"

namespace ki::elf {

inline constexpr u8 magic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr u8 class64 = 2;
inline constexpr u8 data_lsb = 1;
inline constexpr u16 type_rel = 1;
inline constexpr u16 type_exec = 2;
inline constexpr u16 machine_x86_64 = 62;

struct file_header {
  u8 ident[16];
  u16 type;
  u16 machine;
  u32 version;
  u64 entry;
  u64 phoff;
  u64 shoff;
  u32 flags;
  u16 ehsize;
  u16 phentsize;
  u16 phnum;
  u16 shentsize;
  u16 shnum;
  u16 shstrndx;
};
static_assert(sizeof(file_header) == 64);

inline constexpr u32 pt_load = 1;
inline constexpr u32 pf_x = 1;
inline constexpr u32 pf_w = 2;

struct program_header {
  u32 type;
  // In ELF64 flags comes directly after type, which keeps the 64-bit fields aligned without
  // padding.
  u32 flags;
  u64 offset;
  u64 vaddr;
  u64 paddr;
  u64 filesz;
  // May exceed filesz; the bytes beyond filesz are zero-filled in memory.
  u64 memsz;
  u64 align;
};
static_assert(sizeof(program_header) == 56);

inline constexpr u32 sht_null = 0;
inline constexpr u32 sht_progbits = 1;
inline constexpr u32 sht_symtab = 2;
inline constexpr u32 sht_strtab = 3;
inline constexpr u32 sht_rela = 4;
// Takes no bytes in the file, whatever its size field says.
inline constexpr u32 sht_nobits = 8;
inline constexpr u32 sht_rel = 9;
inline constexpr u32 sht_init_array = 14;
inline constexpr u32 sht_fini_array = 15;
inline constexpr u32 sht_preinit_array = 16;
inline constexpr u64 shf_write = 1;
inline constexpr u64 shf_alloc = 2;
inline constexpr u64 shf_execinstr = 4;
inline constexpr u64 shf_info_link = 0x40;

struct section_header {
  u32 name;
  u32 type;
  u64 flags;
  u64 addr;
  u64 offset;
  u64 size;
  u32 link;
  u32 info;
  u64 addralign;
  u64 entsize;
};
static_assert(sizeof(section_header) == 64);

inline constexpr u16 shn_undef = 0;
// Values from here up are not section numbers, so check for them before indexing the section
// table.
inline constexpr u16 shn_loreserve = 0xFF00;
inline constexpr u16 shn_abs = 0xFFF1;
inline constexpr u16 shn_common = 0xFFF2;

struct symbol {
  u32 name;
  u8 info;
  u8 other;
  u16 shndx;
  u64 value;
  u64 size;
};
static_assert(sizeof(symbol) == 24);

inline constexpr u8 stb_local = 0;
inline constexpr u8 stb_global = 1;
inline constexpr u8 stb_weak = 2;
inline constexpr u8 stt_notype = 0;
inline constexpr u8 stt_object = 1;
inline constexpr u8 stt_func = 2;
inline constexpr u8 stt_section = 3;
inline constexpr u8 stt_file = 4;

// The binding is in the high four bits and the type in the low four: 0x12 is a global function.
constexpr u8 symbol_bind(u8 info) { return info >> 4; }
constexpr u8 symbol_type(u8 info) { return info & 0xF; }

struct rela {
  u64 offset;
  u64 info;
  s64 addend;
};
static_assert(sizeof(rela) == 24);

constexpr u32 rela_type(u64 info) { return static_cast<u32>(info); }
constexpr u32 rela_symbol(u64 info) { return static_cast<u32>(info >> 32); }
// sym is widened before the shift, since shifting a u32 by 32 is undefined. Symbol 5 with type 2
// gives 0x500000002.
constexpr u64 rela_info(u32 sym, u32 type) { return (u64{sym} << 32) | type; }

// x86-64 relocation kinds.
enum class reloc : u32 {
  none = 0,
  abs64 = 1,
  pc32 = 2,
  got32 = 3,
  plt32 = 4,
  gotpcrel = 9,
  // The 32-bit result must zero-extend to the full address; for abs32s it must sign-extend.
  abs32 = 10,
  abs32s = 11,
  abs16 = 12,
  pc16 = 13,
  abs8 = 14,
  pc8 = 15,
  pc64 = 24,
  size32 = 32,
  size64 = 33,
};

}  // namespace ki::elf
