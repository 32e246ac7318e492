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

// One block of the frame: where its bytes lie, how many, and where its output starts.
struct frame_block {
  const u8* src;
  u32 size;
  u64 out;
  u64 n;
};

// Walks the frame's size words without decoding. Each block's stored size bounds the
// decoder's reads; the trailer must announce exactly the kernel the build constants describe,
// or the decode would end short of it or run past it.
struct frame_cursor {
  const u8* pos;
  s64 remaining;
  u64 out_left;
  u64 out = 0;
  bool ended = false;

  // The block, or nullptr with `failure` set or `ended` true.
  bool next(frame_block& b, const char*& failure) {
    failure = nullptr;
    while (!ended && remaining > 3) {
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
      // A block beyond the announced size would be decoded past the end of the kernel, one
      // whose stored size runs past the frame read past it.
      if (n == 0 || word > u64(remaining) || word > u32(LZ4_MAX_INPUT_SIZE)) {
        failure = "data corrupted";
        return false;
      }
      out_left -= n;
      b = {block, word, out, n};
      out += n;
      remaining -= word;
      if (remaining == 0) ended = true;
      pos = block + word;
      return true;
    }
    ended = true;
    // A frame that stops early would leave the kernel's tail as it was.
    if (out_left != 0) failure = "data corrupted";
    return false;
  }
};

const char* open_frame(const packed_kernel_view& k, frame_cursor& c) {
  const u8* frame = k.frame;
  if (k.packed_length < 8 || load<u32>(frame) != lz4_legacy_magic) return "invalid header";
  const u64 out_left = load<u32>(frame + k.packed_length - 4);
  if (out_left != k.unpacked_length) return "data corrupted";
  c = {frame + 4, s64{k.packed_length} - 8, out_left};
  return nullptr;
}

bool decode_block(const frame_block& b, u8* to) {
  const int decoded =
      LZ4_decompress_safe(reinterpret_cast<const char*>(b.src), reinterpret_cast<char*>(to),
                          static_cast<int>(b.size), static_cast<int>(b.n));
  return decoded >= 0 && u64(decoded) == b.n;
}

// Every block in place, in frame order. Returns the failure's message, or nullptr.
const char* decode_blocks(const packed_kernel_view& k, u8* out) {
  frame_cursor c;
  if (const char* failure = open_frame(k, c)) return failure;
  frame_block b;
  const char* failure;
  while (c.next(b, failure))
    if (!decode_block(b, out + b.out)) return "Decoding failed";
  return failure;
}

// A file-backed segment's move; from == to for one that lies in place.
struct segment_move {
  u64 from, to, size;
};
constexpr u32 max_planned_moves = 16;
struct move_plan {
  segment_move seg[max_planned_moves];
  u32 count = 0;
};
// Placement that is left to the moves after the whole decode.
constexpr const char* not_planned = "";

// The placing decode moves each block's part of every segment as soon as the block is there.
// That gives the bytes of the moves in table order when every segment moves down or stays,
// and sources and destinations each follow one another without overlapping: no move then
// reads bytes an earlier one wrote, nor writes bytes a later one still reads.
const char* plan_move(move_plan& plan, const segment_move& m) {
  if (m.to > m.from) return not_planned;
  if (plan.count) {
    segment_move& last = plan.seg[plan.count - 1];
    if (m.from < last.from + last.size || m.to < last.to + last.size) return not_planned;
    // Segments that follow each other in the file and in memory are one move: blocks that
    // straddle them can still be decoded at their place.
    if (m.from == last.from + last.size && m.to == last.to + last.size) {
      last.size += m.size;
      return nullptr;
    }
  }
  if (plan.count == max_planned_moves) return not_planned;
  plan.seg[plan.count++] = m;
  return nullptr;
}

// Returns the failure's message, or nullptr with the ELF's entry address in entry. The lists,
// from offset `lists` to the end, are read after the moves: no move may land on them.
// With a plan nothing moves: the moves are recorded, in table order, for a decode that places
// the segments as it goes; only the first `decoded` bytes are there yet. Any move that would
// fail, or that the placing decode could not do in the same bytes, gives a failure, and the
// caller falls back to the moves below, which report it.
const char* place_segments(const packed_kernel_view& k, u8* dest, u64 lists, u64& entry,
                           move_plan* plan = nullptr, u64 decoded = ~0ull) {
  constexpr const char* not_elf = "Kernel is not a valid ELF file";
  // A kernel shorter than an ELF header holds none.
  if (k.unpacked_length < elf_header_size) return not_elf;
  if (decoded < elf_header_size) return not_planned;
  u8 ehdr[elf_header_size];
  __builtin_memcpy(ehdr, dest, sizeof ehdr);
  if (ehdr[0] != 0x7F || ehdr[1] != 'E' || ehdr[2] != 'L' || ehdr[3] != 'F') return not_elf;
  entry = load<u64>(ehdr + 0x18);
  const u64 phoff = load<u64>(ehdr + 0x20);
  const u64 phnum = load<u16>(ehdr + 0x38);
  const u64 size = k.unpacked_length;
  if (phoff > size || phnum * phdr_size > size - phoff) return not_elf;
  if (phoff > decoded || phnum * phdr_size > decoded - phoff) return not_planned;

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
    else if (plan)
      failure = plan_move(*plan, {offset, to, filesz});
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

constexpr s64 prefetch_ahead = 16 * 4;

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
    // The targets lie scattered over the whole kernel, long out of the cache after the decode:
    // asking for a field some entries ahead overlaps the waits. A prefetch never faults, so an
    // entry of the next list or a bad target costs nothing.
    if (at >= prefetch_ahead)
      __builtin_prefetch(reinterpret_cast<const void*>(
                             dest + list_entry_bias +
                             static_cast<u64>(s64{load<s32>(reinterpret_cast<const u8*>(
                                 dest + u64(at - prefetch_ahead)))})),
                         1);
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

// The offset of the lists' lowest byte (the zero before the 64-bit list) when the walk down from
// the end finds all three zeros at or above `floor`; -1 otherwise.
s64 lists_start_above(const u8* dest, u64 size, u64 floor) {
  s64 at = s64(size) - 4;
  for (int list = 0; list < 3; ++list, at -= 4)
    for (;; at -= 4) {
      if (at < s64(floor)) return -1;
      if (load<s32>(dest + at) == 0) break;
    }
  return at + 4;
}

constexpr u32 max_placed_blocks = 64;  // 512 MiB of kernel

struct placing_decode {
  const packed_kernel_view& k;
  u8* dest;
  move_plan plan;
  frame_block block[max_placed_blocks];
  bool done[max_placed_blocks] = {};
  u32 count = 0;

  bool in_place(u32 i) {
    done[i] = true;
    return decode_block(block[i], dest + block[i].out);
  }

  // The block's parts of the segments, to their places.
  void move_parts(u32 i) {
    const u64 b = block[i].out, e = b + block[i].n;
    for (u32 s = 0; s < plan.count; ++s) {
      const segment_move& m = plan.seg[s];
      const u64 from = b > m.from ? b : m.from;
      const u64 end = e < m.from + m.size ? e : m.from + m.size;
      if (from < end && m.from != m.to) rt::memmove(dest + from - (m.from - m.to), dest + from, end - from);
    }
  }

  // A block wholly inside one moving segment can be decoded at its place instead, when every
  // byte it would have filled in place is a destination of some move: no remnant of it stays.
  const segment_move* direct_move(u32 i) {
    const u64 b = block[i].out, e = b + block[i].n;
    const segment_move* inside = nullptr;
    for (u32 s = 0; s < plan.count; ++s)
      if (plan.seg[s].from <= b && e <= plan.seg[s].from + plan.seg[s].size) inside = &plan.seg[s];
    if (!inside || inside->from == inside->to) return nullptr;
    u64 covered = b;
    for (u32 s = 0; s < plan.count && covered < e; ++s)
      if (plan.seg[s].to <= covered && covered < plan.seg[s].to + plan.seg[s].size)
        covered = plan.seg[s].to + plan.seg[s].size;
    return covered >= e ? inside : nullptr;
  }

  // The lists lie in the kernel's tail: decode tail blocks in place, last first, until the walk
  // finds them. -1 when they reach into the first block (nothing is placed early then).
  s64 find_lists() {
    for (u32 low = count - 1; low > 0; --low) {
      if (!in_place(low)) return -2;
      const s64 at = lists_start_above(dest, k.unpacked_length, block[low].out);
      if (at >= 0) return at;
    }
    return -1;
  }

  bool lists_clear(u64 lists) {
    for (u32 s = 0; s < plan.count; ++s) {
      const segment_move& m = plan.seg[s];
      if (m.from != m.to && m.to < k.unpacked_length && lists < m.to + m.size) return false;
    }
    return true;
  }

  bool place_all() {
    for (u32 i = 0; i < count; ++i) {
      if (!done[i]) {
        if (const segment_move* m = direct_move(i)) {
          done[i] = true;
          if (!decode_block(block[i], dest + block[i].out - (m->from - m->to))) return false;
          continue;
        }
        if (!in_place(i)) return false;
      }
      move_parts(i);
    }
    return true;
  }

  bool rest_in_place() {
    for (u32 i = 0; i < count; ++i)
      if (!done[i] && !in_place(i)) return false;
    return true;
  }
};

// Stage 1, placing the segments as it goes where it can: a moved segment's bytes then take one
// pass, not a decode and a move. `placed` tells whether it did, with the lists' offset when
// relocating and the entry; otherwise the kernel lies decoded in place, for the moves.
const char* decode_placing(const packed_kernel_view& k, u8* dest, bool relocating, bool& placed,
                           u64& lists, u64& entry) {
  placed = false;
  frame_cursor c;
  if (const char* failure = open_frame(k, c)) return failure;
  // A frame inside its own output (unpacking in place) is safe only in frame order: each
  // block's output stays behind the blocks still to be read, which decoding the tail first or
  // a block at another place would not keep.
  const u64 area = k.kernel_mem_size > k.unpacked_length ? k.kernel_mem_size : k.unpacked_length;
  const u64 in = reinterpret_cast<u64>(k.frame), out = reinterpret_cast<u64>(dest);
  if (in < out + area && out < in + k.packed_length) return decode_blocks(k, dest);
  placing_decode d{k, dest, {}, {}, {}, 0};
  frame_block b;
  const char* failure;
  while (c.next(b, failure) && d.count < max_placed_blocks) d.block[d.count++] = b;
  // A malformed frame, or one too long for the table: in frame order, as the plain decode
  // meets it.
  if (failure || !c.ended || d.count < 2) return decode_blocks(k, dest);
  if (!d.in_place(0)) return "Decoding failed";
  bool plan_fits = !place_segments(k, dest, ~0ull, entry, &d.plan, d.block[0].n);
  if (plan_fits && relocating) {
    const s64 at = d.find_lists();
    if (at == -2) return "Decoding failed";
    plan_fits = at >= 0 && d.lists_clear(u64(at));
    lists = u64(at);
  }
  if (!plan_fits) return d.rest_in_place() ? nullptr : "Decoding failed";
  if (!d.place_all()) return "Decoding failed";
  placed = true;
  return nullptr;
}

}  // namespace

s64 unpack_packed_kernel(const packed_kernel_view& kernel, u64 destination, u64 virt_addr,
                         decompress_error_fn error) {
  // On the UEFI path decompressor_main has not run, so the heap has no arena yet.
  if (!decompressor_heap.arena_base) heap_setup_arena();
  if (destination == 0) return fail(error, "NULL output pointer and no flush function provided");
  u8* dest = reinterpret_cast<u8*>(destination);
  const bool relocating = virt_addr != kernel_link_phys;
  bool placed = false;
  u64 lists = ~0ull;  // lists that are not read constrain no move
  u64 entry = 0;
  const u64 saved_fs = arch_rdmsr(msr_fs_base);
  arch_wrmsr(msr_fs_base, reinterpret_cast<u64>(&decoder_fs));
  const char* failure = decode_placing(kernel, dest, relocating, placed, lists, entry);
  // The UEFI caller goes on under the firmware, which gets its FS base back.
  arch_wrmsr(msr_fs_base, saved_fs);
  if (failure) return fail(error, failure);
  if (!placed) {
    if (relocating) {
      const s64 at = find_relocation_lists(kernel, destination, error);
      if (at < 0) return -1;
      lists = u64(at);
    }
    if (const char* f = place_segments(kernel, dest, lists, entry)) return fail(error, f);
  }
  if (relocating && apply_relocations(kernel, destination, virt_addr - kernel_link_phys, error) < 0)
    return -1;
  return static_cast<s64>(entry - kernel_link_phys);
}
