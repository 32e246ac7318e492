/*
 * Folds bytes into a reflected CRC-32 register through a table built at compile time; each byte
 * replaces eight single-bit steps with one lookup.
 */
#include "tools/crc32.h"

#include <array>

namespace ki::tools {
namespace {

constexpr std::array<u32, 256> make_table() {
  std::array<u32, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto table = make_table();

}  // namespace

u32 crc32_register(std::span<const u8> bytes, u32 reg) {
  for (u8 b : bytes) reg = table[(reg ^ b) & 0xFF] ^ (reg >> 8);
  return reg;
}

}  // namespace ki::tools
