#pragma once
#include <span>

#include "image/format/types.h"

namespace ki::tools {

// The CRC-32 register (reflected polynomial 0xEDB88320) after `bytes`, starting from `reg`,
// without the final inversion. The standard CRC-32 is crc32_register(bytes) ^ 0xFFFFFFFF.
u32 crc32_register(std::span<const u8> bytes, u32 reg = 0xFFFFFFFF);

inline u32 crc32_standard(std::span<const u8> bytes) { return crc32_register(bytes) ^ 0xFFFFFFFF; }

}  // namespace ki::tools
