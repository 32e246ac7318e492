#include "image/decompressor/unpack.h"

// The fast decoder is the one the image may call: it is told the exact output size.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>

#include "image/decompressor/console.h"
#include "image/decompressor/heap.h"
#include "image/decompressor/heap_arena.h"
#include "image/runtime/string.h"

namespace {

// Fields of the unpacked kernel lie at any byte offset.
template <typename T>
T load(const u8* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void store(u8* p, T v) {
  __builtin_memcpy(p, &v, sizeof v);
}

constexpr u64 elf_header_size = 64;
constexpr u64 phdr_size = 56;
constexpr u32 pt_load = 1;
constexpr u64 segment_align_mask = 0x1FFFFF;
// destination + this + (entry sign-extended) = destination + (address - 0xFFFFFFFF81000000).
constexpr u64 list_entry_bias = 0x7F000000;

s64 decode_frame(const packed_kernel_view& k, u8* out, decompress_error_fn error) {
  const u8* frame = k.frame;
  if (load<u32>(frame) != lz4_legacy_magic) {
    error("invalid header");
    return -1;
  }
  s64 remaining = s64{k.packed_length} - 8;
  const u8* pos = frame + 4;
  u64 out_left = k.packed_length >= 8 ? load<u32>(frame + k.packed_length - 4) : 0;
  while (remaining > 3) {
    const u32 word = load<u32>(pos);
    if (word == lz4_legacy_magic) {
      pos += 4;
      remaining -= 4;
      continue;
    }
    if (word == 0) break;
    const u8* block = pos + 4;
    remaining -= 4;
    u64 n = lz4_legacy_block_size;
    if (out_left >= lz4_legacy_block_size) {
      out_left -= lz4_legacy_block_size;
    } else {
      n = out_left;
      out_left = 0;
    }
    // A block beyond the announced size would be decoded past the end of the kernel.
    if (n == 0) {
      error("data corrupted");
      return -1;
    }
    const int consumed = LZ4_decompress_fast(reinterpret_cast<const char*>(block),
                                             reinterpret_cast<char*>(out), static_cast<int>(n));
    if (consumed < 0) {
      error("Decoding failed");
      return -1;
    }
    out += n;
    remaining -= consumed;
    if (remaining == 0) break;
    if (remaining < 0) {
      error("data corrupted");
      return -1;
    }
    pos = block + consumed;
  }
  return 0;
}

u64 place_segments(const packed_kernel_view& k, u8* dest) {
  // A kernel shorter than an ELF header holds none.
  if (k.unpacked_length < elf_header_size) fatal_error("Kernel is not a valid ELF file");
  u8 ehdr[elf_header_size];
  __builtin_memcpy(ehdr, dest, sizeof ehdr);
  if (ehdr[0] != 0x7F || ehdr[1] != 'E' || ehdr[2] != 'L' || ehdr[3] != 'F')
    fatal_error("Kernel is not a valid ELF file");
  const u64 entry = load<u64>(ehdr + 0x18);
  const u64 phoff = load<u64>(ehdr + 0x20);
  const u64 phnum = load<u16>(ehdr + 0x38);
  const u64 size = k.unpacked_length;
  if (phoff > size || phnum * phdr_size > size - phoff)
    fatal_error("Kernel is not a valid ELF file");

  u8* phdrs = static_cast<u8*>(rt::malloc(static_cast<s32>(phnum * phdr_size)));
  if (!phdrs) fatal_error("Failed to allocate space for phdrs");
  rt::memmove(phdrs, dest + phoff, phnum * phdr_size);

  for (u64 i = 0; i < phnum; ++i) {
    const u8* ph = phdrs + i * phdr_size;
    if (load<u32>(ph) != pt_load) continue;
    const u64 offset = load<u64>(ph + 0x08);
    const u64 paddr = load<u64>(ph + 0x18);
    const u64 filesz = load<u64>(ph + 0x20);
    const u64 align = load<u64>(ph + 0x30);
    if (align & segment_align_mask) fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
    // Both ends must stay inside the unpacked kernel, or the move would reach foreign memory.
    const u64 to = paddr - kernel_link_phys;
    if (offset > size || filesz > size - offset || paddr < kernel_link_phys || to > size ||
        filesz > size - to)
      fatal_error("LOAD segment lies outside the unpacked kernel");
    if (to != offset) rt::memmove(dest + to, dest + offset, filesz);
  }
  rt::free(phdrs);
  return entry;
}

enum class patch { add32, sub32, add64 };

// Applies one list read downwards from cursor; returns the cursor past its zero entry.
// The message comes in from each call site: a table of text pointers would need absolute
// relocations, which the position-independent image cannot carry.
template <patch kind>
u64 apply_list(u64 cursor, u64 dest, u64 limit, u64 delta, const char* outside) {
  for (;;) {
    const s32 entry = load<s32>(reinterpret_cast<const u8*>(cursor));
    cursor -= 4;
    if (entry == 0) return cursor;
    const u64 target = dest + list_entry_bias + static_cast<u64>(s64{entry});
    if (target < dest || target > limit) fatal_error(outside);
    u8* field = reinterpret_cast<u8*>(target);
    if constexpr (kind == patch::add64)
      store<u64>(field, load<u64>(field) + delta);
    else if constexpr (kind == patch::sub32)
      store<u32>(field, load<u32>(field) - static_cast<u32>(delta));
    else
      store<u32>(field, load<u32>(field) + static_cast<u32>(delta));
  }
}

void apply_relocations(const packed_kernel_view& k, u64 dest, u64 delta) {
  const u64 limit = dest + k.reloc_target_limit;
  u64 cursor = dest + u64{k.unpacked_length} - 4;
  cursor = apply_list<patch::add32>(cursor, dest, limit, delta,
                                    "32-bit relocation outside of kernel!\n");
  cursor = apply_list<patch::sub32>(cursor, dest, limit, delta,
                                    "inverse 32-bit relocation outside of kernel!\n");
  apply_list<patch::add64>(cursor, dest, limit, delta, "64-bit relocation outside of kernel!\n");
}

}  // namespace

s64 unpack_packed_kernel(const packed_kernel_view& kernel, u64 destination, u64 virt_addr,
                         decompress_error_fn error) {
  // On the UEFI path decompressor_main has not run, so the heap has no arena yet.
  if (!decompressor_heap.arena_base) heap_setup_arena();
  if (destination == 0) {
    error("NULL output pointer and no flush function provided");
    return -1;
  }
  u8* dest = reinterpret_cast<u8*>(destination);
  if (decode_frame(kernel, dest, error) < 0) return -1;
  const u64 entry = place_segments(kernel, dest);
  if (virt_addr != kernel_link_phys) apply_relocations(kernel, destination, virt_addr - kernel_link_phys);
  return static_cast<s64>(entry - kernel_link_phys);
}
