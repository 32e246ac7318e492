#include "image/decompressor/unpack.h"

#include <lz4.h>

#include "image/arch/msr.h"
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

// Failures leave through the caller's callback; -1 follows for a callback that returns.
s64 fail(decompress_error_fn error, const char* message) {
  error(message);
  return -1;
}

constexpr u32 msr_fs_base = 0xC0000100;

// The library's decoder carries the stack protector: it reads a canary at %fs:0x28 on entry
// and compares it before returning. For the decode FS points here, never at whatever a BIOS
// or firmware left at linear 0x28 (firmware may unmap page 0).
struct decoder_fs_area {
  u8 below[0x28];
  u64 canary;
};
static_assert(__builtin_offsetof(decoder_fs_area, canary) == 0x28);
alignas(64) const decoder_fs_area decoder_fs = {{}, 0x5A3C96E1D2B48700};

// Each block's stored size bounds the decoder's reads; the trailer must announce exactly the
// kernel the build constants describe, or the decode would end short of it or run past it.
// Returns the failure's message, or nullptr.
const char* decode_blocks(const packed_kernel_view& k, u8* out) {
  const u8* frame = k.frame;
  if (k.packed_length < 8 || load<u32>(frame) != lz4_legacy_magic) return "invalid header";
  u64 out_left = load<u32>(frame + k.packed_length - 4);
  if (out_left != k.unpacked_length) return "data corrupted";
  s64 remaining = s64{k.packed_length} - 8;
  const u8* pos = frame + 4;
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
    const u64 n = out_left < lz4_legacy_block_size ? out_left : lz4_legacy_block_size;
    // A block beyond the announced size would be decoded past the end of the kernel, one whose
    // stored size runs past the frame read past it.
    if (n == 0 || word > u64(remaining) || word > u32(LZ4_MAX_INPUT_SIZE)) return "data corrupted";
    out_left -= n;
    const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(block),
                                            reinterpret_cast<char*>(out), static_cast<int>(word),
                                            static_cast<int>(n));
    if (decoded < 0 || u64(decoded) != n) return "Decoding failed";
    out += n;
    remaining -= word;
    if (remaining == 0) break;
    pos = block + word;
  }
  // A frame that stops early would leave the kernel's tail as it was.
  if (out_left != 0) return "data corrupted";
  return nullptr;
}

s64 decode_frame(const packed_kernel_view& k, u8* out, decompress_error_fn error) {
  const u64 saved_fs = arch_rdmsr(msr_fs_base);
  arch_wrmsr(msr_fs_base, reinterpret_cast<u64>(&decoder_fs));
  const char* failure = decode_blocks(k, out);
  // The UEFI caller goes on under the firmware, which gets its FS base back.
  arch_wrmsr(msr_fs_base, saved_fs);
  return failure ? fail(error, failure) : 0;
}

// Returns the failure's message, or nullptr with the ELF's entry address in entry. The lists,
// from offset `lists` to the end, are read after the moves: no move may land on them.
const char* place_segments(const packed_kernel_view& k, u8* dest, u64 lists, u64& entry) {
  constexpr const char* not_elf = "Kernel is not a valid ELF file";
  // A kernel shorter than an ELF header holds none.
  if (k.unpacked_length < elf_header_size) return not_elf;
  u8 ehdr[elf_header_size];
  __builtin_memcpy(ehdr, dest, sizeof ehdr);
  if (ehdr[0] != 0x7F || ehdr[1] != 'E' || ehdr[2] != 'L' || ehdr[3] != 'F') return not_elf;
  entry = load<u64>(ehdr + 0x18);
  const u64 phoff = load<u64>(ehdr + 0x20);
  const u64 phnum = load<u16>(ehdr + 0x38);
  const u64 size = k.unpacked_length;
  if (phoff > size || phnum * phdr_size > size - phoff) return not_elf;

  u8* phdrs = static_cast<u8*>(rt::malloc(static_cast<s32>(phnum * phdr_size)));
  if (!phdrs) return "Failed to allocate space for phdrs";
  rt::memmove(phdrs, dest + phoff, phnum * phdr_size);

  // Past the unpacked bytes the destination still holds the kernel's memory.
  const u64 area = k.kernel_mem_size > size ? k.kernel_mem_size : size;
  const char* failure = nullptr;
  for (u64 i = 0; i < phnum && !failure; ++i) {
    const u8* ph = phdrs + i * phdr_size;
    if (load<u32>(ph) != pt_load) continue;
    const u64 offset = load<u64>(ph + 0x08);
    const u64 paddr = load<u64>(ph + 0x18);
    const u64 filesz = load<u64>(ph + 0x20);
    const u64 align = load<u64>(ph + 0x30);
    // The source must lie in the unpacked bytes and the destination in the kernel's memory, or
    // the move would reach foreign memory.
    const u64 to = paddr - kernel_link_phys;
    if (align & segment_align_mask)
      failure = "Alignment of LOAD segment isn't multiple of 2MB";
    else if (filesz == 0)
      continue;  // memory only: nothing to move, wherever it lies
    else if (offset > size || filesz > size - offset || paddr < kernel_link_phys || to > area ||
             filesz > area - to)
      failure = "LOAD segment lies outside the unpacked kernel";
    else if (to == offset)
      continue;
    else if (to < size && lists < to + filesz)
      failure = "LOAD segment would be moved over the relocation lists";
    else
      rt::memmove(dest + to, dest + offset, filesz);
  }
  rt::free(phdrs);
  return failure;
}

// `find` only walks a list; the others patch with it.
enum class patch { find, add32, sub32, add64 };

// Apart from every offset a list can end at (a zero at offset 3 of a kernel whose length is
// 3 modulo 4 ends one at -1).
constexpr s64 list_failed = -(s64{1} << 62);

// Applies one list read downwards from the entry at offset `at` of the unpacked kernel; returns
// the offset past its zero entry, or list_failed for a target outside the limit or a list that
// runs out of the kernel without its zero. The message comes in from each call site: a table of
// text pointers would need absolute relocations, which the position-independent image cannot
// carry.

template <patch kind>
s64 apply_list(s64 at, u64 dest, u64 limit, u64 delta, decompress_error_fn error,
               const char* outside) {
  for (;; at -= 4) {
    if (at < 0) {
      fail(error, outside);
      return list_failed;
    }
    const s32 entry = load<s32>(reinterpret_cast<const u8*>(dest + u64(at)));
    if (entry == 0) return at - 4;
    if constexpr (kind == patch::find) continue;
    const u64 target = dest + list_entry_bias + static_cast<u64>(s64{entry});
    if (target < dest || target > limit) {
      fail(error, outside);
      return list_failed;
    }
    u8* field = reinterpret_cast<u8*>(target);
    if constexpr (kind == patch::add64)
      store<u64>(field, load<u64>(field) + delta);
    else if constexpr (kind == patch::sub32)
      store<u32>(field, load<u32>(field) - static_cast<u32>(delta));
    else
      store<u32>(field, load<u32>(field) + static_cast<u32>(delta));
  }
}

// With `find` nothing is patched: the result is the offset of the lists' lowest byte (the zero
// before the 64-bit list), so that the segment moves can leave them alone. Otherwise 0.
template <patch add32, patch sub32, patch add64>
s64 walk_relocations(const packed_kernel_view& k, u64 dest, u64 delta, decompress_error_fn error) {
  const u64 limit = dest + k.reloc_target_limit;
  s64 at = s64{k.unpacked_length} - 4;
  at = apply_list<add32>(at, dest, limit, delta, error, "32-bit relocation outside of kernel!\n");
  if (at == list_failed) return -1;
  at = apply_list<sub32>(at, dest, limit, delta, error,
                         "inverse 32-bit relocation outside of kernel!\n");
  if (at == list_failed) return -1;
  at = apply_list<add64>(at, dest, limit, delta, error, "64-bit relocation outside of kernel!\n");
  if (at == list_failed) return -1;
  return add64 == patch::find ? at + 4 : 0;
}

s64 find_relocation_lists(const packed_kernel_view& k, u64 dest, decompress_error_fn error) {
  return walk_relocations<patch::find, patch::find, patch::find>(k, dest, 0, error);
}

s64 apply_relocations(const packed_kernel_view& k, u64 dest, u64 delta,
                      decompress_error_fn error) {
  return walk_relocations<patch::add32, patch::sub32, patch::add64>(k, dest, delta, error);
}

}  // namespace

s64 unpack_packed_kernel(const packed_kernel_view& kernel, u64 destination, u64 virt_addr,
                         decompress_error_fn error) {
  // On the UEFI path decompressor_main has not run, so the heap has no arena yet.
  if (!decompressor_heap.arena_base) heap_setup_arena();
  if (destination == 0) return fail(error, "NULL output pointer and no flush function provided");
  u8* dest = reinterpret_cast<u8*>(destination);
  if (decode_frame(kernel, dest, error) < 0) return -1;
  const bool relocating = virt_addr != kernel_link_phys;
  u64 lists = ~0ull;  // lists that are not read constrain no move
  if (relocating) {
    const s64 at = find_relocation_lists(kernel, destination, error);
    if (at < 0) return -1;
    lists = u64(at);
  }
  u64 entry = 0;
  if (const char* failure = place_segments(kernel, dest, lists, entry)) return fail(error, failure);
  if (relocating && apply_relocations(kernel, destination, virt_addr - kernel_link_phys, error) < 0)
    return -1;
  return static_cast<s64>(entry - kernel_link_phys);
}
