/*
 * Packs what the decoder needs to know of an opcode into one u32, with prefix kind, escape id,
 * group id and immediate kind as bit fields from bit 0 up and single flags from bit 14. The ids
 * index tables of pointers whose second index is the prefix variant. Those tables need
 * opcode_tables_fill() before a lookup can find anything in them, while the primary table is
 * constant.
 */
#pragma once
// The decoder's per-opcode attribute words and the lookups over their tables.
#include "image/format/types.h"

namespace attr {
inline constexpr u32 prefix_kind_mask = 0xF;
// Two bits here and five for the group match the first dimensions of escape_tables and
// group_tables, so an extracted id cannot run past the end.
inline constexpr u32 escape_shift = 4, escape_mask = 0x3u << escape_shift;
inline constexpr u32 group_shift = 6, group_mask = 0x1Fu << group_shift;
inline constexpr u32 imm_shift = 11, imm_mask = 0x7u << imm_shift;
inline constexpr u32 has_modrm = 1u << 14;
inline constexpr u32 force_64 = 1u << 15;
inline constexpr u32 second_imm_byte = 1u << 16;
inline constexpr u32 has_moffset = 1u << 17;
inline constexpr u32 has_variants = 1u << 18;
inline constexpr u32 vex_ok = 1u << 19;
inline constexpr u32 vex_only = 1u << 20;
inline constexpr u32 evex_only = 1u << 21;
}  // namespace attr

// Values must fit the four bits of prefix_kind_mask, and 1 to 3 double as variant numbers in
// prefix_variant_id().
enum class prefix_kind : u8 {
  none = 0, operand_size = 1, rep = 2, repne = 3, lock = 4,
  seg_cs = 5, seg_ds = 6, seg_es = 7, seg_fs = 8, seg_gs = 9, seg_ss = 10,
  address_size = 11, rex = 12, vex2 = 13, vex3 = 14, evex = 15,
};

enum class imm_kind : u8 {
  none = 0, byte1 = 1, byte2 = 2, byte4 = 3, byte8 = 4, far_pointer = 5, operand_max4 = 6,
  operand = 7,
};

constexpr prefix_kind attr_prefix_kind(u32 a) { return prefix_kind(a & attr::prefix_kind_mask); }
constexpr u32 attr_escape_id(u32 a) { return (a & attr::escape_mask) >> attr::escape_shift; }
// For example 0xC0 gives (0xC0 & 0x7C0) >> 6 = 3.
constexpr u32 attr_group_id(u32 a) { return (a & attr::group_mask) >> attr::group_shift; }
constexpr imm_kind attr_imm_kind(u32 a) { return imm_kind((a & attr::imm_mask) >> attr::imm_shift); }

inline constexpr int opcode_variants = 4;
inline constexpr int vex_maps = 32;
inline constexpr int opcode_groups = 32;

extern "C" {

extern const u32 primary_opcode_table[256];

// Filled once by opcode_tables_fill(); a null entry means "no such table".
extern const u32* escape_tables[4][opcode_variants];
extern const u32* vex_map_tables[vex_maps][opcode_variants];
extern const u32* group_tables[opcode_groups][opcode_variants];

void opcode_tables_fill();

u32 primary_opcode_attr(u8 opcode);
int prefix_variant_id(u8 byte);
u32 escape_opcode_attr(u8 opcode, int variant, u32 escape_attr);
u32 group_opcode_attr(u8 modrm, int variant, u32 group_attr);
u32 vex_opcode_attr(u8 opcode, u8 map, u8 variant);

}  // extern "C"
