// Arbitrary bytes, lengths and modes: the decoder must stay inside its buffer and keep its
// record consistent.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/guest/decoder.h"
#include "image/guest/opcode_attr.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // The static initialiser fills the tables once per process, before the first decode.
  static bool filled = (opcode_tables_fill(), true);
  (void)filled;
  if (size < 2) return 0;
  // Modes 0 to 3, so one value that decode_mode does not name is covered too.
  int mode = data[0] & 3;
  int length = int(s8(data[1]));
  // An exact-size copy, so any read past the end is caught.
  std::vector<u8> code(data + 2, data + size);
  int limit = length < 0 ? 0 : length > 15 ? 15 : length;
  // length may not exceed the buffer, or the decoder would read past it. Negative lengths pass
  // through unchanged with limit 0, and so do those above 15 when enough bytes are there.
  if (usize(limit) > code.size()) length = limit = int(code.size());
  decoded_instruction insn;
  int r = decode_instruction(&insn, code.data(), length, mode);
  if (r != 0 && r != decode_err_short && r != decode_err_invalid) std::abort();
  if (r == 0) {
    int parts = insn.forced_prefix_size + insn.prefixes.size + insn.rex_prefix.size +
                insn.vex_prefix.size + insn.opcode.size + insn.modrm.size + insn.sib.size +
                insn.displacement.size + insn.immediate1.size + insn.immediate2.size;
    if (insn.length != parts || insn.length > limit || insn.length == 0) std::abort();
    // Bits 22 and up of attr must be clear.
    if (insn.cursor != insn.start + insn.length || insn.attr >> 22) std::abort();
    if (insn.operand_size != 2 && insn.operand_size != 4 && insn.operand_size != 8) std::abort();
    if (insn.address_size != 2 && insn.address_size != 4 && insn.address_size != 8) std::abort();
    uses_rip_relative(&insn);
  } else if (insn.length != 0) {
    std::abort();
  }
  return 0;
}
