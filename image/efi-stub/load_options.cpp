/*
 * Turns a loaded image's load options into the kernel's UTF-8 command line in pool memory. The
 * options are measured as the firmware left them, then stripped of a boot-entry descriptor if they
 * hold one, and the remaining UTF-16 is sized before the buffer is allocated and filled. Two flags
 * keep each descriptor warning to one printing.
 */
#include "image/efi-stub/load_options.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/printf.h"
#include "image/efi-stub/tpm.h"
#include "image/runtime/char_class.h"

namespace {

u8 warned_descriptor;
u8 warned_workaround;

constexpr u32 allowed_attributes = 0x1F09;  // active, hidden, category; not force-reconnect

// The copy allows for any alignment: a device path node of odd length leaves the next one at an
// odd offset.
template <typename T>
T load(const u8* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The length of the text at `units` in UTF-8 as the cut rule counts it.
int measure_cmdline(const u8* units, u32 count) {
  // cut is the byte count before the latest space outside quotes, so a line that is too long loses
  // whole arguments: after "a bc" it is 1. Without such a space it stays 0 and the result is
  // empty.
  int n = 0, cut = 0;
  bool in_quote = false;
  for (u32 i = 0; i < count; ++i) {
    const u16 c = load<u16>(units + 2 * i);
    if (c == 0 || c == 0x0A) return n;
    if (c <= 0x7F) {
      if (c == '"') in_quote = !in_quote;
      else if (is_cc_space(static_cast<char>(c)) && !in_quote) cut = n;
      n += 1;
    } else if (c <= 0x7FF) {
      n += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 == count) {
      return n;
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      const u16 next = load<u16>(units + 2 * (i + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        n += 4;
        ++i;
      } else {
        n += 3;
      }
    } else {
      n += 3;
    }
    if (n > cmdline_max_bytes) {
      stub_log_printf("\0013ERROR: Command line is too long: truncated to %d bytes\n", cut);
      return cut;
    }
  }
  return n;
}

}  // namespace

void unwrap_efi_load_option(const void** options, u32* size) {
  const u8* p = static_cast<const u8*>(*options);
  const u32 total = *size;
  if (!p || total < 6) return;
  // Plain text fails here: the "qu" of "quiet" reads as 0x00750071, which has bits outside the
  // mask. Each early return leaves the caller's pointer and size unchanged.
  if (load<u32>(p) & ~allowed_attributes) return;
  const u32 path_length = load<u16>(p + 4);

  u32 pos = 6;
  bool terminated = false;
  while (total - pos >= 2) {
    const u16 unit = load<u16>(p + pos);
    pos += 2;
    if (unit == 0) {
      terminated = true;
      break;
    }
  }
  if (!terminated) return;

  const u32 paths_start = pos;
  bool ended = false;
  while (!ended) {
    if (total - pos < 4) return;
    const u8 type = p[pos], subtype = p[pos + 1];
    const u16 length = load<u16>(p + pos + 2);
    // A length of 0 would keep the walk in place forever, and one past the rest would make total -
    // pos wrap.
    if (length < 4 || length > total - pos) return;
    pos += length;
    ended = (type & 0x7F) == 0x7F && subtype == 0xFF;
  }
  if (pos - paths_start != path_length) return;

  if (!warned_descriptor) {
    warned_descriptor = 1;
    stub_log_printf("\0014WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!warned_workaround) {
    warned_workaround = 1;
    stub_log_printf("\0014WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *options = pos == total ? nullptr : p + pos;
  *size = total - pos;
}

char* cmdline_from_load_options(u64 loaded_image, int* size_out) {
  const void* options = reinterpret_cast<const void*>(
      fw_read_ptr(loaded_image, efi_loaded_image::load_options));
  u32 size = fw_read_u32(loaded_image, efi_loaded_image::load_options_size);
  if (size) tcg2_measure_data(reinterpret_cast<u64>(options), size, tpm_event_load_options);
  unwrap_efi_load_option(&options, &size);

  const int length = options ? measure_cmdline(static_cast<const u8*>(options), size / 2) : 0;
  void* mem = nullptr;
  // The extra byte is for the closing 0; on failure *size_out is not written.
  if (efi::failed(efi_allocate_pool(efi::loader_data, static_cast<u64>(length) + 1, &mem)))
    return nullptr;
  char* text = static_cast<char*>(mem);
  if (options) {
    // As "%.*ls", but the options need not end in a 0 unit: never read past their size.
    stub::utf16_to_utf8(text, static_cast<usize>(length) + 1, static_cast<const u16*>(options),
                        size / 2, length);
  } else {
    text[0] = 0;
  }
  *size_out = length + 1;
  return text;
}
