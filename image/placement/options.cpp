/*
 * Reads memory options from the command line and records them in the global placement: spans to
 * avoid, an upper memory limit and a number of gigabyte pages to keep. scan_placement_options
 * splits a heap copy into tokens, apply_option picks the rule for each, and exclude_option_ranges
 * works through the comma lists. The caller must set mem_limit before the scan, since the code
 * here only lowers it.
 */
#include "image/arch/physmem.h"
#include "image/decompressor/console.h"
#include "image/decompressor/heap.h"
#include "image/placement/kaslr.h"
#include "image/runtime/cmdline.h"
#include "image/runtime/string.h"

namespace {

constexpr usize cmdline_max_chars = 2047;
constexpr u64 efi_memory_sp = 0x40000;
constexpr int mode_memmap = 0;

void lower_limit(u64 size) {
  if (size && size < placement.mem_limit) placement.mem_limit = size;
}

// A reserved span, or the limit rule for a start of 0.
void reserve(u64 start, u64 size) {
  if (!start) {
    lower_limit(size);
    return;
  }
  // The count is also the next free index, so exclude_option_ranges checks it against the capacity
  // before calling.
  placement.excluded_spans[first_option_span + placement.option_span_count] = {start, size};
  placement.option_span_count++;
}

bool is_named(const char* param, const char* name) { return strcmp(param, name) == 0; }

// False when the scan must end here.
bool apply_option(char* param, char* value) {
  // A bare word changes nothing and only "--" ends the scan; below here value is non-null.
  if (!value) return !is_named(param, "--");
  if (is_named(param, "memmap")) {
    exclude_option_ranges(mode_memmap, value);
  } else if (strstr(param, "hugepages")) {
    // default_hugepagesz also contains this text, but matches neither name inside and so leaves
    // the selection alone.
    if (is_named(param, "hugepagesz")) {
      if (parse_size_suffixed(value, nullptr) == gib) {
        if (placement.gib_page_size_selected) print_warning("Repeatedly set hugeTLB page size of 1G!\n");
        placement.gib_page_size_selected = true;
      } else {
        placement.gib_page_size_selected = false;
      }
    } else if (is_named(param, "hugepages") && placement.gib_page_size_selected) {
      placement.gib_pages_to_keep = strtoull(value, nullptr, 0);
    }
  } else if (is_named(param, "mem")) {
    if (is_named(value, "nopentium")) return true;
    u64 size = parse_size_suffixed(value, nullptr);
    // mem=0 or an unreadable size ends the whole scan, so later options are dropped too.
    if (!size) return false;
    if (size < placement.mem_limit) placement.mem_limit = size;
  } else if (is_named(param, "efi_fake_mem")) {
    exclude_option_ranges(1, value);
  }
  return true;
}

}  // namespace

void exclude_option_ranges(int mode, char* value) {
  if (!value) return;
  for (char* item = value; item;) {
    if (placement.option_span_count == option_span_capacity) {
      placement.option_span_overflow = true;
      return;
    }
    char* next = strchr(item, ',');
    // Cuts the list in place, so value must be writable.
    if (next) *next++ = 0;
    if (!strncmp(item, "exactmap", 8)) return;

    char* end;
    const u64 size = parse_size_suffixed(item, &end);
    if (end == item) return;
    switch (*end) {
      case '#':
      case '$':
      case '!':
        reserve(parse_size_suffixed(end + 1, nullptr), size);
        break;
      case '@': {
        // Leaves the switch, not the loop: 4G@1G is skipped and the next item is still read.
        if (mode == mode_memmap) break;
        const u64 start = parse_size_suffixed(end + 1, &end);
        u64 attribute;
        // 2G@4G:0x40000 has the bit set and reserves 2G from 4G; with 0x10000 nothing is stored.
        if (*end == ':' && parse_u64_strict(end + 1, 0, &attribute) == 0 && (attribute & efi_memory_sp))
          reserve(start, size);
        break;
      }
      default:
        lower_limit(size);
        break;
    }
    item = next;
  }
}

void scan_placement_options() {
  const char* line = reinterpret_cast<const char*>(arch_phys_ptr(cmdline_address(), 1));
  // Bounds n at 2047, so a longer line is cut and n + 1 fits an int.
  const usize n = strnlen(line, cmdline_max_chars);
  char* tmp_cmdline = static_cast<char*>(malloc(int(n + 1)));
  if (!tmp_cmdline) fatal_error("Failed to allocate space for tmp_cmdline");
  memcpy(tmp_cmdline, line, n);
  tmp_cmdline[n] = 0;

  char* rest = skip_blanks(tmp_cmdline);
  while (*rest) {
    char *param, *value;
    rest = cmdline_next_token(rest, &param, &value);
    if (!apply_option(param, value)) break;
  }
  free(tmp_cmdline);
}
