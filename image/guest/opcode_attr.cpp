/*
 * Finds an opcode's attribute word by following table pointers: the escape or group id in one word
 * selects the next table, and a prefix variant may replace that table by another. A missing table
 * gives 0, or for a group the attributes of the opcode itself.
 */
#include "image/guest/opcode_attr.h"

extern "C" {

// Zero-initialised: the addresses are known only where the image runs.
const u32* escape_tables[4][opcode_variants];
const u32* vex_map_tables[vex_maps][opcode_variants];
const u32* group_tables[opcode_groups][opcode_variants];

u32 primary_opcode_attr(u8 opcode) { return primary_opcode_table[opcode]; }

int prefix_variant_id(u8 byte) {
  u32 kind = primary_opcode_table[byte] & attr::prefix_kind_mask;
  // Kinds 1 to 3 (operand_size, rep, repne) serve directly as variant numbers; lock and everything
  // above it select none.
  return kind < 4 ? int(kind) : 0;
}

u32 escape_opcode_attr(u8 opcode, int variant, u32 escape_attr) {
  u32 id = attr_escape_id(escape_attr);
  const u32* table = escape_tables[id][0];
  if (!table) return 0;
  u32 a = table[opcode];
  if ((a & attr::has_variants) && variant > 0 && variant < opcode_variants) {
    table = escape_tables[id][variant];
    if (!table) return 0;
    return table[opcode];
  }
  return a;
}

u32 group_opcode_attr(u8 modrm, int variant, u32 group_attr) {
  u32 common = group_attr & ~attr::group_mask;
  u32 id = attr_group_id(group_attr);
  const u32* table = group_tables[id][0];
  if (!table) return common;
  u32 reg = (modrm >> 3) & 7;
  u32 e = table[reg];
  if ((e & attr::has_variants) && variant > 0 && variant < opcode_variants) {
    table = group_tables[id][variant];
    if (!table) return common;
    e = table[reg];
  }
  // The opcode's own attributes, without the group id, are merged with the entry that ModRM bits
  // 3-5 select: 0xD8 picks entry 3.
  return common | e;
}

u32 vex_opcode_attr(u8 opcode, u8 map, u8 variant) {
  if (map >= vex_maps || variant >= opcode_variants) return 0;
  const u32* table = vex_map_tables[map][0];
  if (!table) return 0;
  u32 a = table[opcode];
  // The variant table answers whenever a variant is given; group opcodes resolve later.
  if (attr_group_id(a) == 0 && variant != 0) {
    table = vex_map_tables[map][variant];
    if (!table) return 0;
    return table[opcode];
  }
  return a;
}

}  // extern "C"
