/*
 * Turns the text of a graphics request into the one global record, efifb_request. The loop in
 * parse_efifb_value offers each item to the parsers in turn, and the first that accepts it writes
 * the record and moves the position past the item's comma. A parser that refuses changes neither
 * the record nor the position, so the loop can try the next one or skip the item.
 */
#include "image/efi-stub/efifb_option.h"

#include "image/runtime/string.h"

extern "C" {
efifb_request_record efifb_request;
}

namespace {

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool item_ends(const char* p) { return *p == 0 || *p == ','; }

// Where the next item starts once the current one ends at p.
const char* after_item(const char* p) { return *p == ',' ? p + 1 : p; }

// "mode=N", N read as strtoull reads with base detection (no digits: 0).
bool parse_mode_item(const char* p, const char** next) {
  if (!has_prefix(p, "mode=")) return false;
  char* end;
  const u64 n = strtoull(p + 5, &end, 0);
  if (!item_ends(end)) return false;
  efifb_request.request_kind = efifb::mode_number;
  efifb_request.mode_or_width = static_cast<u32>(n);
  *next = after_item(end);
  return true;
}

// "WxH", optionally followed by "-rgb", "-bgr" or "-DEPTH".
bool parse_resolution_item(const char* p, const char** next) {
  if (!is_decimal(*p)) return false;
  char* end;
  const u64 width = strtoull(p, &end, 10);
  // The digit test is needed because strtoull would also take a blank, a sign or no digits:
  // "1024x" is refused here instead of giving height 0.
  if (end[0] != 'x' || !is_decimal(end[1])) return false;
  const u64 height = strtoull(end + 1, &end, 10);
  s32 format = efifb::any_format;
  u8 depth = 0;
  if (*end == '-') {
    const char* q = end + 1;
    if (has_prefix(q, "rgb")) {
      format = 0;
      // Steps over the dash and the three letters, so "-rgbx" leaves end at the x and fails the
      // item_ends check below.
      end += 4;
    } else if (has_prefix(q, "bgr")) {
      format = 1;
      end += 4;
    } else if (is_decimal(*q)) {
      depth = static_cast<u8>(strtoull(q, &end, 10));
    } else {
      return false;
    }
  }
  if (!item_ends(end)) return false;
  efifb_request = {efifb::resolution, static_cast<u32>(width), static_cast<u32>(height), format,
                   depth};
  *next = after_item(end);
  return true;
}

bool parse_word_item(const char* p, const char* word, u32 kind, const char** next) {
  if (!has_prefix(p, word)) return false;
  const char* end = p + strlen(word);
  if (!item_ends(end)) return false;
  efifb_request.request_kind = kind;
  *next = after_item(end);
  return true;
}

}  // namespace

bool has_prefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

void parse_efifb_value(const char* text) {
  const char* p = text;
  while (*p) {
    const char* next;
    if (parse_mode_item(p, &next) || parse_resolution_item(p, &next) ||
        parse_word_item(p, "auto", efifb::largest, &next) ||
        parse_word_item(p, "list", efifb::list, &next)) {
      p = next;
      continue;
    }
    const char* comma = strchr(p, ',');
    // Without a comma this lands on the terminator, which ends the loop.
    p = comma ? comma + 1 : p + strlen(p);
  }
}
