#pragma once
// The x86 instruction decoder the #VC handlers use to learn an intercepted instruction's
// prefixes, operands and length. Every step reads only below `end`, at most 15 bytes.
#include "image/format/types.h"

struct decoded_field {
  union {
    s32 value;
    u8 bytes[4];
  };
  u8 decoded;
  u8 size;
};

struct decoded_instruction {
  decoded_field prefixes;
  decoded_field rex_prefix;
  decoded_field vex_prefix;
  decoded_field opcode;
  decoded_field modrm;
  decoded_field sib;
  decoded_field displacement;
  decoded_field immediate1;
  decoded_field immediate2;
  s32 forced_prefix_size;
  u32 attr;
  u8 operand_size;
  u8 address_size;
  u8 length;
  u8 long_mode;
  const u8* start;
  const u8* end;
  const u8* cursor;
};

inline constexpr int max_instruction_length = 15;
inline constexpr int forced_prefix_length = 5;
inline constexpr int decode_err_short = -61;   // the bytes ran out
inline constexpr int decode_err_invalid = -22;  // not a valid encoding, or incomplete

enum class decode_mode : int { bits32 = 0, bits64 = 1, bits64_alt = 2 };

extern "C" {

extern const u8 forced_emulation_prefixes[2][forced_prefix_length];

void decoder_init(decoded_instruction* insn, const u8* bytes, int length, int long_mode);
int decode_prefixes(decoded_instruction* insn);
int decode_opcode(decoded_instruction* insn);
int decode_modrm(decoded_instruction* insn);
int decode_sib(decoded_instruction* insn);
int decode_displacement(decoded_instruction* insn);
int decode_immediates(decoded_instruction* insn);
int decode_length(decoded_instruction* insn);
int decode_instruction(decoded_instruction* insn, const u8* bytes, int length, int mode);
int uses_rip_relative(decoded_instruction* insn);

}  // extern "C"
