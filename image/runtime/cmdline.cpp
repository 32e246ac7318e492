#include "image/runtime/cmdline.h"

#include "image/arch/physmem.h"
#include "image/format/param_block.h"
#include "image/runtime/char_class.h"
#include "image/runtime/string.h"

namespace {

// The lookups read at most up to the end of the 64 KiB window that starts at the line's
// 16-byte-aligned address, or to the NUL.
constexpr u64 scan_window = 0x10000;

struct line_reader {
  u64 pos;
  u64 end;
  explicit line_reader(u64 line) : pos(line), end((line & ~u64(15)) + scan_window) {}
  // The next byte, or 0 at the window's end. Reads one byte at a time so that nothing past
  // the NUL is touched.
  u8 next() { return pos < end ? phys_read8(pos++) : 0; }
};

bool is_blank(u8 c) { return c >= 0x01 && c <= 0x20; }

}  // namespace

u64 cmdline_address() {
  const boot_param_block* bp = param_block_ptr;
  if (!bp) return 0;
  return (u64(bp->cmdline_addr_hi) << 32) | bp->header.cmdline_addr_lo;
}

int cmdline_get_value_at(u64 line, const char* option, char* buffer, int buffer_size) {
  if (!line) return -1;
  enum { word_start, comparing, skipping, copying } state = word_start;
  int result = -1;
  char* out = buffer;
  const char* opt = option;
  line_reader r(line);
  for (u8 c; (c = r.next()) != 0;) {
    switch (state) {
      case word_start:
        if (is_blank(c)) break;
        state = comparing;
        opt = option;
        [[fallthrough]];
      case comparing:
        if (c == '=' && !*opt) {
          result = 0;
          out = buffer;
          state = copying;
        } else if (is_blank(c)) {
          state = word_start;
        } else if (!*opt || c != u8(*opt)) {
          state = skipping;
        } else {
          opt++;
        }
        break;
      case skipping:
        if (is_blank(c)) state = word_start;
        break;
      case copying:
        if (is_blank(c)) {
          state = word_start;
        } else {
          // result + 1 stays small (the window is 64 KiB); buffer_size - 1 would overflow
          // for the most negative size.
          if (result + 1 < buffer_size) *out++ = char(c);
          result++;
        }
        break;
    }
  }
  // A size of 0 (or less) means there is no room even for the terminator.
  if (buffer_size > 0) *out = 0;
  return result;
}

int cmdline_get_value(const char* option, char* buffer, int buffer_size) {
  return cmdline_get_value_at(cmdline_address(), option, buffer, buffer_size);
}

int cmdline_has_word_at(u64 line, const char* option) {
  if (!line) return -1;
  enum { word_start, comparing, skipping } state = word_start;
  const char* opt = option;
  int pos = 0;
  int start = 0;
  line_reader r(line);
  while (r.pos < r.end) {
    u8 c = r.next();
    pos++;
    switch (state) {
      case word_start:
        if (!c) return 0;
        if (is_blank(c)) break;
        state = comparing;
        opt = option;
        start = pos;
        [[fallthrough]];
      case comparing:
        if (!*opt) {
          if (!c || is_blank(c)) return start;
          state = skipping;
        } else if (!c) {
          return 0;
        } else if (is_blank(c)) {
          // A word that is a proper prefix of the name ends here; the next word must still
          // be compared, not skipped.
          state = word_start;
        } else if (c == u8(*opt)) {
          opt++;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (!c) return 0;
        if (is_blank(c)) state = word_start;
        break;
    }
  }
  return 0;
}

int cmdline_has_word(const char* option) {
  return cmdline_has_word_at(cmdline_address(), option);
}

char* skip_blanks(const char* text) {
  while (is_cc_space(*text)) text++;
  return const_cast<char*>(text);
}

char* cmdline_next_token(char* text, char** param, char** value) {
  bool in_quote = false;
  bool quoted = false;
  if (*text == '"') {
    text++;
    in_quote = quoted = true;
  }
  if (!*text) {
    *param = text;
    *value = nullptr;
    return text;
  }
  usize i = 0;
  usize equals = 0;
  bool has_equals = false;
  for (; text[i]; i++) {
    if (is_cc_space(text[i]) && !in_quote) break;
    if (text[i] == '=' && !has_equals) {
      equals = i;
      has_equals = true;
    }
    if (text[i] == '"') in_quote = !in_quote;
  }
  *param = text;
  bool value_quoted = false;
  if (!has_equals) {
    *value = nullptr;
  } else {
    text[equals] = 0;
    *value = text + equals + 1;
    if (**value == '"') {
      ++*value;
      value_quoted = true;
    }
  }
  if ((value_quoted || (quoted && i > 0)) && text[i - 1] == '"') text[i - 1] = 0;
  if (!text[i]) return text + i;
  text[i++] = 0;
  return skip_blanks(text + i);
}

u64 parse_size_suffixed(const char* text, char** end) {
  char* e;
  u64 v = strtoull(text, &e, 0);
  unsigned shift = 0;
  switch (*e) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
  }
  if (shift) {
    v <<= shift;
    e++;
  }
  if (end) *end = e;
  return v;
}

bool list_has_item(const char* list, const char* item) {
  if (!*list) return false;
  usize len = strlen(item);
  for (const char* p = list;;) {
    if (!strncmp(p, item, len) && (p[len] == 0 || p[len] == ',')) return true;
    p = strchr(p, ',');
    if (!p) return false;
    p++;
  }
}
