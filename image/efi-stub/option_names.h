#pragma once
// File names in the image's load options, each after its own option text ("initrd=").
#include "image/format/types.h"

// A name holds at most 255 units and its 0 unit.
inline constexpr u64 option_name_units = 256;

// What is left of the UTF-16 options to scan. The firmware's text may be unaligned, so it is
// read unit by unit through a byte pointer.
struct option_text {
  const u8* text;
  u64 units;
};

// Finds the next occurrence of `option` (option_units units, a plain substring match that need
// not start a word) followed by at least one more unit, and copies the name after it into name
// (option_name_units units): leading "/" and "\" dropped, "/" stored as "\", ended by a 0,
// space or line feed unit (consumed, not copied) or cut after 255 units (the rest stays in the
// text). Advances *rest past what was consumed. False when no occurrence remains.
bool next_option_name(option_text* rest, const u16* option, u64 option_units, u16* name);
