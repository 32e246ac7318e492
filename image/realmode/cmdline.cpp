// Option lookups on the command line while only the first megabyte is reachable.
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"

namespace {

// Bytes of the line from its linear address to the end of its 64 KiB segment.
struct line_reader {
  // Linear 0x12345 becomes segment 0x1234, offset 5. The cast to u16 keeps the right segment only
  // for addresses below 1 MiB.
  u16 seg;
  // Wider than 16 bits so that it can reach 0x10000 and end the scan; a u16 would wrap to 0 and
  // reread the segment.
  u32 off;
  explicit line_reader(u32 linear) : seg(u16(linear >> 4)), off(linear & 0xF) {}
  bool more() const { return off < 0x10000; }
  u8 next() { return rm_far_read8(seg, u16(off++)); }
};

}  // namespace

// The last occurrence wins, since each match restarts the copy. Returns the full value length even
// when buf holds less: "abcdef" with size 4 stores "abc" and returns 6. Without a match it returns
// -1 and stores an empty string; with linear 0, buf is untouched.
int realmode_cmdline_get_value_at(u32 linear, const char* name, char* buf, int size) {
  if (!linear) return -1;
  enum { at_start, comparing, skipping, copying } state = at_start;
  int length = -1;
  char* cursor = buf;
  const char* q = name;
  for (line_reader line(linear); line.more();) {
    u8 c = line.next();
    if (!c) break;
    switch (state) {
      case at_start:
        if (c <= ' ') break;
        q = name;
        if (c == '=' && !*q) {
          state = copying;
          cursor = buf;
          length = 0;
        } else if (c == u8(*q)) {
          q++;
          state = comparing;
        } else {
          state = skipping;
        }
        break;
      case comparing:
        if (c == '=' && !*q) {
          state = copying;
          cursor = buf;
          length = 0;
        } else if (c <= ' ') {
          state = at_start;
        } else if (c == u8(*q)) {
          q++;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (c <= ' ') state = at_start;
        break;
      case copying:
        if (c <= ' ') {
          state = at_start;
        } else {
          if (length < size - 1) *cursor++ = char(c);
          length++;
        }
        break;
    }
  }
  if (size) *cursor = 0;
  return length;
}

// Returns the 1-based position of the first match, so "quiet" in "ro quiet" gives 4; 0 means
// absent.
int realmode_cmdline_has_word_at(u32 linear, const char* word) {
  if (!linear) return -1;
  enum { at_start, comparing, skipping } state = at_start;
  const char* q = word;
  int position = 0;
  int index = 0;
  for (line_reader line(linear); line.more(); index++) {
    u8 c = line.next();
    // The word's first character must also be compared, so this runs on into the next test.
    if (state == at_start && c > ' ') {
      position = index + 1;
      q = word;
      state = comparing;
    }
    if (state == comparing) {
      if (!*q) {
        if (c <= ' ') return position;
        state = skipping;
      } else if (c == u8(*q)) {
        q++;
      } else {
        state = skipping;
      }
    }
    // Tested after the comparison, so that a word ended by the terminator still matches.
    if (!c) return 0;
    if (state == skipping && c <= ' ') state = at_start;
  }
  return 0;
}
