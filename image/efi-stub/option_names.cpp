/*
 * Walks UTF-16 text for an option and copies out the name behind it; the caller's cursor moves
 * past each result, so repeated calls yield successive names.
 */
#include "image/efi-stub/option_names.h"

namespace {

u16 unit_at(const u8* text, u64 i) {
  return static_cast<u16>(text[2 * i] | text[2 * i + 1] << 8);
}

// The caller keeps pos + option_units within t.units; nothing here checks it.
bool matches_at(const option_text& t, u64 pos, const u16* option, u64 option_units) {
  for (u64 k = 0; k < option_units; ++k)
    if (unit_at(t.text, pos + k) != option[k]) return false;
  return true;
}

bool is_separator(u16 c) { return c == '/' || c == '\\'; }
bool ends_name(u16 c) { return c == 0 || c == ' ' || c == '\n'; }

}  // namespace

bool next_option_name(option_text* rest, const u16* option, u64 option_units, u16* name) {
  const option_text t = *rest;
  if (!t.text || option_units == 0) return false;
  // The option must be followed by at least one unit inside the text.
  for (u64 pos = 0; pos + option_units < t.units; ++pos) {
    if (!matches_at(t, pos, option, option_units)) continue;
    u64 i = pos + option_units;
    while (i < t.units && is_separator(unit_at(t.text, i))) ++i;
    u64 n = 0;
    while (i < t.units && n < option_name_units - 1) {
      // The index moves before the end test, so an ending unit is consumed: in
      // "initrd=a\ninitrd=b" i stops at 9, leaving 8 of 17 units.
      const u16 c = unit_at(t.text, i++);
      if (ends_name(c)) break;
      name[n++] = c == '/' ? u16{'\\'} : c;
    }
    name[n] = 0;
    rest->text = t.text + 2 * i;
    rest->units = t.units - i;
    return true;
  }
  return false;
}
