/*
 * Splits x86 instruction bytes into prefixes, opcode, ModRM, SIB, displacement and immediates, and
 * so finds the instruction's length. One record carries the state: a cursor between start and end,
 * the operand and address sizes, the table attributes and the decoded flags. Prefixes adjust the
 * sizes and select table variants; the opcode's attributes tell whether ModRM and immediates
 * follow, and ModRM with the address size settles SIB and displacement. decoder_init must come
 * first, and later calls resume from the decoded flags.
 */
#include "image/guest/decoder.h"

#include "image/guest/opcode_attr.h"

// Each step runs the step before it when that one has not run, so any step can be asked
// for directly. A step that fails gives back what it consumed, and an invalid encoding
// sends the record back to before its opcode: asking again gives the same error rather
// than a decode built on a half-read instruction.

extern "C" {

// "xen" is compared first.
const u8 forced_emulation_prefixes[2][forced_prefix_length] = {
    {0x0F, 0x0B, 'q', 'z', 'b'},
    {0x0F, 0x0B, 'x', 'e', 'n'},
};

}  // extern "C"

namespace {

// The difference is never negative: the cursor moves forward only after a bounds check, and
// decoder_init keeps end at or after start.
usize bytes_left(const decoded_instruction* insn) { return usize(insn->end - insn->cursor); }

bool peek(const decoded_instruction* insn, usize offset, u8* out) {
  if (bytes_left(insn) <= offset) return false;
  *out = insn->cursor[offset];
  return true;
}

// Bytes are little-endian, so 34 12 gives 0x1234. n must be at most 4 to fit the result; on
// failure neither the cursor nor *out changes.
bool read(decoded_instruction* insn, usize n, u32* out) {
  if (bytes_left(insn) < n) return false;
  u32 v = 0;
  for (usize i = 0; i < n; ++i) v |= u32(insn->cursor[i]) << (8 * i);
  insn->cursor += n;
  *out = v;
  return true;
}

// A single byte 0xFE becomes -2; lengths other than 1 and 2 are taken as a full 32-bit value.
s32 sign_extend(u32 v, usize bytes) {
  if (bytes == 1) return s32(s8(v));
  if (bytes == 2) return s32(s16(v));
  return s32(v);
}

// Reads n bytes into a field, sign-extended to 32 bits.
bool read_field(decoded_instruction* insn, decoded_field* field, usize n) {
  u32 v;
  if (!read(insn, n, &v)) return false;
  field->value = sign_extend(v, n);
  field->size = u8(n);
  return true;
}

bool matches(const decoded_instruction* insn, const u8* seq) {
  if (bytes_left(insn) < usize(forced_prefix_length)) return false;
  for (int i = 0; i < forced_prefix_length; ++i)
    if (insn->cursor[i] != seq[i]) return false;
  return true;
}

// Relies on prefix_step leaving the last legacy prefix in slot 3; an empty slot gives variant 0.
int last_prefix_variant(const decoded_instruction* insn) {
  u8 last = insn->prefixes.bytes[3];
  return last ? prefix_variant_id(last) : 0;
}

// Meaningful only once a VEX or EVEX prefix is stored, so callers test vex_prefix.value first.
prefix_kind vex_kind(const decoded_instruction* insn) {
  return attr_prefix_kind(primary_opcode_attr(insn->vex_prefix.bytes[0]));
}

// The pp bits are in the second byte of the two-byte form and in the third byte of the longer
// ones. They select the table variant in place of a legacy prefix.
u8 vex_pp(const decoded_instruction* insn) {
  const u8* v = insn->vex_prefix.bytes;
  return vex_kind(insn) == prefix_kind::vex2 ? v[1] & 3 : v[2] & 3;
}

// The prefix fields are kept, and their sizes add up to the opcode's offset: a forced prefix of 5
// bytes, one legacy prefix and a REX put it at 7. Clearing the opcode also clears its decoded
// flag, so a later call starts again there.
int invalid_opcode(decoded_instruction* insn) {
  insn->cursor = insn->start + insn->forced_prefix_size + insn->prefixes.size +
                 insn->rex_prefix.size + insn->vex_prefix.size;
  insn->opcode = {};
  insn->modrm = {};
  insn->attr = 0;
  return decode_err_invalid;
}

int prefix_step(decoded_instruction* insn) {
  // This test comes first because 0F 0B would otherwise be read as an opcode, UD2. At most one
  // forced prefix is skipped.
  if (matches(insn, forced_emulation_prefixes[1]) || matches(insn, forced_emulation_prefixes[0])) {
    insn->cursor += forced_prefix_length;
    insn->forced_prefix_size = forced_prefix_length;
  }

  u8 b, last = 0;
  int stored = 0;
  if (!peek(insn, 0, &b)) return decode_err_short;
  // Any kind from operand_size to address_size in enum order is consumed as a legacy prefix, so
  // the order of those enumerators matters here.
  for (prefix_kind k = attr_prefix_kind(primary_opcode_attr(b));
       k >= prefix_kind::operand_size && k <= prefix_kind::address_size;
       k = attr_prefix_kind(primary_opcode_attr(b))) {
    decoded_field& p = insn->prefixes;
    // A repeated prefix adds to the length but toggles nothing: 66 66 gives operand_size 2 and a
    // prefix size of 2.
    bool seen = p.bytes[0] == b || p.bytes[1] == b || p.bytes[2] == b || p.bytes[3] == b;
    if (!seen) {
      if (stored == 4) break;  // read again below as REX, VEX or opcode
      p.bytes[stored++] = b;
      // XOR switches between two widths: 12 turns 8 into 4, and 6 turns 4 into 2.
      if (k == prefix_kind::address_size) insn->address_size ^= insn->long_mode ? 12 : 6;
      if (k == prefix_kind::operand_size) insn->operand_size ^= 6;
    }
    p.size += 1;
    insn->cursor += 1;
    last = b;
    if (!peek(insn, 0, &b)) return decode_err_short;
  }

  u8* pb = insn->prefixes.bytes;
  // Slot 3 must hold the last prefix read. Four prefixes A B C D followed by a second A become D B
  // C A, so none is lost. With fewer than four, slot 3 was empty and simply receives a copy.
  if (last && last != pb[3]) {
    if (pb[3])
      for (int i = 0; i < 3; ++i)
        if (pb[i] == last) pb[i] = pb[3];
    pb[3] = last;
  }

  // Outside 64-bit code the REX bytes are ordinary opcodes. REX.W is applied after the legacy
  // prefixes, so it wins over 66: an operand size of 2 becomes 8.
  if (insn->long_mode) {
    if (!peek(insn, 0, &b)) return decode_err_short;
    if (attr_prefix_kind(primary_opcode_attr(b)) == prefix_kind::rex) {
      insn->rex_prefix.value = b;
      insn->rex_prefix.size = 1;
      insn->cursor += 1;
      if (b & 0x08) insn->operand_size = 8;
    }
  }
  // Set even when there is no REX: decoded means it was looked for, and size tells whether it was
  // found.
  insn->rex_prefix.decoded = 1;

  if (!peek(insn, 0, &b)) return decode_err_short;
  prefix_kind k = attr_prefix_kind(primary_opcode_attr(b));
  if (k == prefix_kind::vex2 || k == prefix_kind::vex3 || k == prefix_kind::evex) {
    u8 second;
    if (!peek(insn, 1, &second)) return decode_err_short;
    // Outside 64-bit code these bytes are LDS, LES and BOUND unless ModRM.mod is 3.
    if (insn->long_mode || (second & 0xC0) == 0xC0) {
      u8* v = insn->vex_prefix.bytes;
      u8 third = 0, fourth = 0;
      usize n = k == prefix_kind::evex ? 4 : k == prefix_kind::vex3 ? 3 : 2;
      if (n >= 3 && !peek(insn, 2, &third)) return decode_err_short;
      if (n == 4 && !peek(insn, 3, &fourth)) return decode_err_short;
      v[0] = b;
      v[1] = second;
      // The two-byte form has no W bit, and its bit 7 has another meaning. Clearing it lets v[2]
      // be read like the third byte of the three-byte form.
      v[2] = n == 2 ? second & 0x7F : third;
      v[3] = fourth;
      insn->vex_prefix.size = u8(n);
      insn->cursor += n;
      if (n >= 3 && insn->long_mode && (third & 0x80)) insn->operand_size = 8;
    }
  }
  insn->vex_prefix.decoded = 1;
  insn->prefixes.decoded = 1;
  return 0;
}

int opcode_step(decoded_instruction* insn) {
  u32 b;
  if (!read(insn, 1, &b)) return decode_err_short;
  insn->opcode.bytes[0] = u8(b);
  insn->opcode.size = 1;

  if (insn->vex_prefix.value != 0) {
    const u8* v = insn->vex_prefix.bytes;
    prefix_kind k = vex_kind(insn);
    // The two-byte form has no map field and implies map 1, the 0F opcodes.
    u8 map = k == prefix_kind::vex2 ? 1 : k == prefix_kind::vex3 ? v[1] & 0x1F : v[1] & 0x07;
    insn->attr = vex_opcode_attr(u8(b), map, vex_pp(insn));
    // A group opcode may pass without vex_ok, because its final attributes depend on ModRM;
    // modrm_step repeats the check after the group lookup.
    if (((insn->attr & attr::evex_only) && k != prefix_kind::evex) ||
        (!(insn->attr & attr::vex_ok) && attr_group_id(insn->attr) == 0))
      return invalid_opcode(insn);
    insn->opcode.decoded = 1;
    return 0;
  }

  insn->attr = primary_opcode_attr(u8(b));
  while (attr_escape_id(insn->attr) != 0) {
    // Escapes nest at most twice (0F, then 38 or 3A); a deeper chain is a table fault.
    if (insn->opcode.size == 3) return invalid_opcode(insn);
    if (!read(insn, 1, &b)) return decode_err_short;
    insn->opcode.bytes[insn->opcode.size++] = u8(b);
    // The previous attributes lead to the next table, so 0F 38 and a final byte take two rounds
    // and store three opcode bytes.
    insn->attr = escape_opcode_attr(u8(b), last_prefix_variant(insn), insn->attr);
  }
  // Only opcodes without a VEX or EVEX prefix get here, so entries that require one are invalid.
  if (insn->attr & (attr::vex_only | attr::evex_only)) return invalid_opcode(insn);
  insn->opcode.decoded = 1;
  return 0;
}

int modrm_step(decoded_instruction* insn) {
  if (insn->attr & attr::has_modrm) {
    u32 m;
    if (!read(insn, 1, &m)) return decode_err_short;
    insn->modrm.value = s32(m);
    insn->modrm.size = 1;
    if (attr_group_id(insn->attr) != 0) {
      bool vex = insn->vex_prefix.value != 0;
      int variant = vex ? vex_pp(insn) : last_prefix_variant(insn);
      // The result replaces attr, so immediates_step and the force_64 test below work with the
      // group member's attributes, not the opcode's.
      insn->attr = group_opcode_attr(u8(m), variant, insn->attr);
      if (vex && !(insn->attr & attr::vex_ok)) return invalid_opcode(insn);
    }
  }
  if (insn->long_mode && (insn->attr & attr::force_64)) insn->operand_size = 8;
  insn->modrm.decoded = 1;
  return 0;
}

u8 modrm_mod(const decoded_instruction* insn) { return u8(insn->modrm.value) >> 6; }
u8 modrm_rm(const decoded_instruction* insn) { return u8(insn->modrm.value) & 7; }

int sib_step(decoded_instruction* insn) {
  // In a memory operand, rm 4 announces a SIB byte, except with 16-bit addressing, which has none.
  if (insn->modrm.size && insn->address_size != 2 && modrm_mod(insn) != 3 && modrm_rm(insn) == 4) {
    u32 s;
    if (!read(insn, 1, &s)) return decode_err_short;
    insn->sib.value = s32(s);
    insn->sib.size = 1;
  }
  insn->sib.decoded = 1;
  return 0;
}

int displacement_step(decoded_instruction* insn) {
  if (insn->modrm.size && modrm_mod(insn) != 3) {
    // Mod 1 takes one byte and mod 2 the full width. Mod 0 takes one only where it stands in for a
    // base register: rm 6 in 16-bit addressing, otherwise rm 5 or SIB base 5. So ModRM 05 is
    // followed by four bytes and ModRM 00 by none.
    u8 mod = modrm_mod(insn), rm = modrm_rm(insn);
    usize n = 0;
    if (mod == 1)
      n = 1;
    else if (insn->address_size == 2)
      n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) ||
             (mod == 0 && insn->sib.size && (insn->sib.value & 7) == 5))
      n = 4;
    if (n && !read_field(insn, &insn->displacement, n)) return decode_err_short;
  }
  insn->displacement.decoded = 1;
  return 0;
}

// An operand-size immediate: 2 or 4 bytes, and with `wide` a second 4-byte half for 8.
int operand_immediate(decoded_instruction* insn, bool wide) {
  switch (insn->operand_size) {
    case 2:
      return read_field(insn, &insn->immediate1, 2) ? 0 : decode_err_short;
    case 4:
      return read_field(insn, &insn->immediate1, 4) ? 0 : decode_err_short;
    // Without `wide`, an operand size of 8 still reads only four bytes.
    case 8:
      if (!read_field(insn, &insn->immediate1, 4)) return decode_err_short;
      if (wide && !read_field(insn, &insn->immediate2, 4)) return decode_err_short;
      return 0;
    default:
      return decode_err_short;
  }
}

int immediates_step(decoded_instruction* insn) {
  // A direct memory offset is as wide as the address, not the operand. At 8 bytes, the low half
  // goes to immediate1 and the high half to immediate2.
  if (insn->attr & attr::has_moffset) {
    switch (insn->address_size) {
      case 2:
        if (!read_field(insn, &insn->immediate1, 2)) return decode_err_short;
        break;
      case 4:
        if (!read_field(insn, &insn->immediate1, 4)) return decode_err_short;
        break;
      case 8:
        if (!read_field(insn, &insn->immediate1, 4) || !read_field(insn, &insn->immediate2, 4))
          return decode_err_short;
        break;
      default:
        return decode_err_short;
    }
    insn->immediate2.decoded = 1;
    insn->immediate1.decoded = 1;
    return 0;
  }

  int r = 0;
  switch (attr_imm_kind(insn->attr)) {
    case imm_kind::none:
      break;
    case imm_kind::byte1:
      if (!read_field(insn, &insn->immediate1, 1)) return decode_err_short;
      break;
    case imm_kind::byte2:
      if (!read_field(insn, &insn->immediate1, 2)) return decode_err_short;
      break;
    case imm_kind::byte4:
      if (!read_field(insn, &insn->immediate1, 4)) return decode_err_short;
      break;
    case imm_kind::byte8:
      if (!read_field(insn, &insn->immediate1, 4) || !read_field(insn, &insn->immediate2, 4))
        return decode_err_short;
      insn->immediate2.decoded = 1;
      break;
    case imm_kind::far_pointer: {
      if (insn->operand_size != 2 && insn->operand_size != 4) return decode_err_short;
      if (!read_field(insn, &insn->immediate1, insn->operand_size)) return decode_err_short;
      u32 selector;
      // The selector follows the offset and is read without sign extension, so 0xFFFF stays 65535
      // rather than becoming -1.
      if (!read(insn, 2, &selector)) return decode_err_short;
      insn->immediate2.value = s32(selector);
      insn->immediate2.size = 2;
      insn->immediate2.decoded = 1;
      break;
    }
    case imm_kind::operand_max4:
      r = operand_immediate(insn, false);
      break;
    case imm_kind::operand:
      r = operand_immediate(insn, true);
      if (r == 0) insn->immediate2.decoded = 1;
      break;
  }
  if (r) return r;
  if (insn->attr & attr::second_imm_byte) {
    if (!read_field(insn, &insn->immediate2, 1)) return decode_err_short;
    insn->immediate2.decoded = 1;
  }
  // Set last, because this flag is the one run_step tests to decide that the whole step is done.
  insn->immediate1.decoded = 1;
  return 0;
}

// Runs one step once its predecessor is done; a short read gives back what the step took.
int run_step(decoded_instruction* insn, decoded_field* done, int (*before)(decoded_instruction*),
             int (*step)(decoded_instruction*)) {
  if (done->decoded) return 0;
  if (before) {
    int r = before(insn);
    if (r) return r;
  }
  const u8* at = insn->cursor;
  int r = step(insn);
  // Only a short read is rewound here. After an invalid encoding the cursor already points back at
  // the opcode, while `at` would be past it when modrm_step failed.
  if (r == decode_err_short) insn->cursor = at;
  return r;
}

}  // namespace

extern "C" {

void decoder_init(decoded_instruction* insn, const u8* bytes, int length, int long_mode) {
  *insn = decoded_instruction{};
  // A negative length would put `end` before `start`; more than 15 is never one instruction.
  if (length < 0) length = 0;
  // The limit includes a forced prefix, which leaves 10 bytes for the rest.
  if (length > max_instruction_length) length = max_instruction_length;
  insn->start = insn->cursor = bytes;
  insn->end = bytes + length;
  insn->operand_size = 4;
  insn->long_mode = long_mode != 0;
  insn->address_size = insn->long_mode ? 8 : 4;
}

int decode_prefixes(decoded_instruction* insn) {
  if (insn->prefixes.decoded) return 0;
  // Counts and size toggles are part of the partial state: start again from scratch.
  decoded_instruction saved = *insn;
  int r = prefix_step(insn);
  // After a lone 66, for example, operand_size is already 2 and the prefix size 1; the copy puts
  // back 4 and 0.
  if (r) *insn = saved;
  return r;
}

int decode_opcode(decoded_instruction* insn) {
  return run_step(insn, &insn->opcode, insn->prefixes.decoded ? nullptr : decode_prefixes,
                  opcode_step);
}

int decode_modrm(decoded_instruction* insn) {
  return run_step(insn, &insn->modrm, insn->opcode.decoded ? nullptr : decode_opcode, modrm_step);
}

int decode_sib(decoded_instruction* insn) {
  return run_step(insn, &insn->sib, insn->modrm.decoded ? nullptr : decode_modrm, sib_step);
}

int decode_displacement(decoded_instruction* insn) {
  return run_step(insn, &insn->displacement, insn->sib.decoded ? nullptr : decode_sib,
                  displacement_step);
}

int decode_immediates(decoded_instruction* insn) {
  return run_step(insn, &insn->immediate1,
                  insn->displacement.decoded ? nullptr : decode_displacement, immediates_step);
}

int decode_length(decoded_instruction* insn) {
  // Zero can mean "not known yet", because a decoded instruction has at least an opcode byte. The
  // length runs from start, so it includes a forced prefix.
  if (insn->length) return 0;
  int r = decode_immediates(insn);
  if (r) return r;
  insn->length = u8(insn->cursor - insn->start);
  return 0;
}

int decode_instruction(decoded_instruction* insn, const u8* bytes, int length, int mode) {
  // Modes 1 and 2 select 64-bit decoding; any other value decodes as 32-bit code.
  decoder_init(insn, bytes, length, mode == 1 || mode == 2);
  int r = decode_length(insn);
  if (r) return r;
  if (!insn->opcode.decoded || !insn->modrm.decoded || !insn->sib.decoded ||
      !insn->displacement.decoded || !insn->immediate1.decoded)
    return decode_err_invalid;
  return 0;
}

// Also returns 0 when ModRM can't be decoded, so a 0 does not prove the bytes valid. The mask 0xC7
// drops the reg bits: 0x05 and 0x0D both match, being mod 0 with rm 5.
int uses_rip_relative(decoded_instruction* insn) {
  if (!insn->long_mode) return 0;
  if (!insn->modrm.decoded && decode_modrm(insn) != 0) return 0;
  if (!insn->modrm.size) return 0;
  return (u8(insn->modrm.value) & 0xC7) == 0x05;
}

}  // extern "C"
