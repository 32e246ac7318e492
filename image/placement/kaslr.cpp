#include "image/placement/kaslr.h"

#include "image/arch/physmem.h"
#include "image/decompressor/console.h"
#include "image/early-mm/paging_levels.h"
#include "image/format/param_block.h"
#include "image/placement/boot_random.h"
#include "image/placement/rsdp.h"
#include "image/runtime/cmdline.h"
#include "image/runtime/e820.h"
#include "image/runtime/string.h"

extern "C" {
placement_state placement;
}

// Weak, so a strong definition elsewhere in the link takes its place; this default keeps
// specific-purpose memory out.
[[gnu::weak]] bool soft_reserve_honoured() { return true; }

namespace {

constexpr u64 limit_4level = 1ull << 46;
constexpr u64 limit_5level = 1ull << 52;
constexpr usize cmdline_max_chars = 2047;

constexpr u32 efi_conventional_memory = 7;
constexpr u64 efi_memory_more_reliable = 0x10000;
constexpr u64 efi_memory_sp = 0x40000;

// Adding slot_align - 1 before masking leaves aligned values unchanged: 16 MiB stays, 17 MiB
// becomes 18 MiB.
u64 align_up_2m(u64 v) { return (v + slot_align - 1) & ~(slot_align - 1); }

u64 read_le(const u8* p, int bytes) {
  u64 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void fill_fixed_spans(const boot_param_block* block, u64 input, u64 output, u64 cmdline) {
  mem_span* spans = placement.excluded_spans;
  // Covers the packed input up to the end of the unpacked footprint. Input at 17 MiB, output at 16
  // MiB and a 32 MiB footprint give 31 MiB, ending at 48 MiB. The subtraction is unsigned, so
  // input must not lie above that end.
  spans[0] = {input, output + block->header.unpack_footprint - input};
  spans[1] = {u64(block->initrd_addr_hi) << 32 | block->header.initrd_addr_lo,
              u64(block->initrd_size_hi) << 32 | block->header.initrd_size_lo};
  // Without a command line the span keeps its zero length. Otherwise the + 1 takes in the
  // terminator: 13 characters give 14 bytes.
  if (cmdline)
    spans[2] = {cmdline, strnlen(reinterpret_cast<const char*>(arch_phys_ptr(cmdline, 1)),
                                 cmdline_max_chars) + 1};
  spans[3] = {reinterpret_cast<u64>(block), sizeof(boot_param_block)};
}

// The EFI memory map: only conventional memory, never specific-purpose memory, and only
// more-reliable memory when the firmware marks any (mirror mode).
void walk_efi_map(const boot_param_block* block, u64 minimum, u64 image_size) {
  const efi_system_info& efi = block->efi_system_info;
  const u64 map = u64(efi.memory_map_hi) << 32 | efi.memory_map_lo;
  const u32 size = efi.descriptor_size;
  // Each descriptor is read up to its Attribute field; a smaller stride would overlap them.
  constexpr u32 descriptor_read = 40;
  if (size < descriptor_read) return;
  const u32 n = efi.memory_map_size / size;
  auto descriptor = [&](u32 i) { return arch_phys_ptr(map + u64(i) * size, descriptor_read); };

  bool mirror = false;
  for (u32 i = 0; i < n && !mirror; ++i)
    mirror = read_le(descriptor(i) + 32, 8) & efi_memory_more_reliable;

  for (u32 i = 0; i < n; ++i) {
    const u8* d = descriptor(i);
    const u64 attribute = read_le(d + 32, 8);
    if (read_le(d, 4) != efi_conventional_memory) continue;
    if (soft_reserve_honoured() && (attribute & efi_memory_sp)) continue;
    if (mirror && !(attribute & efi_memory_more_reliable)) continue;
    const u64 pages = read_le(d + 24, 8);
    // A page count whose byte size does not fit 64 bits describes no real memory.
    if (pages > ~0ull >> 12) continue;
    if (slots_from_region({read_le(d + 8, 8), pages << 12}, minimum, image_size)) return;
  }
}

void walk_e820(const boot_param_block* block, u64 minimum, u64 image_size) {
  for (u32 i = 0, n = e820_entry_count(block); i < n; ++i) {
    const address_range_descriptor& e = block->e820_ranges[i];
    if (e.type != AddressRangeMemory) continue;
    if (e820_usable_pieces(block, e, [&](u64 base, u64 length) {
          return slots_from_region({base, length}, minimum, image_size);
        }))
      return;
  }
}

u64 draw_slot() {
  if (!placement.slot_total) return 0;
  // One number indexes all runs laid end to end, so each slot weighs the same whatever its run.
  // With runs of 9 and 489 slots, 8 is the last slot of the first run and 9 becomes 0 in the
  // second. The zero check above protects the modulo.
  u64 r = boot_random_u64() % placement.slot_total;
  for (u32 i = 0; i < placement.slot_run_count; ++i) {
    const slot_run& run = placement.slot_runs[i];
    if (r < run.slot_count) return run.first_addr + r * slot_align;
    r -= run.slot_count;
  }
  return 0;
}

// The physical choice; 0 when there is none.
u64 choose_physical(const boot_param_block* block, u64 minimum, u64 image_size) {
  if (placement.mem_limit < minimum + image_size || placement.option_span_overflow) return 0;
  const u32 sig = block->efi_system_info.fw_signature;
  if (sig == efi_signature_32 || sig == efi_signature_64) walk_efi_map(block, minimum, image_size);
  else walk_e820(block, minimum, image_size);

  const u64 candidate = draw_slot();
  if (candidate < minimum || candidate + image_size > placement.mem_limit) {
    print_warning("Invalid physical address chosen!\n");
    return 0;
  }
  return candidate;
}

}  // namespace

extern "C" void kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr) {
  // A missing command line (-1) holds no "nokaslr".
  if (cmdline_has_word("nokaslr") > 0) {
    print_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_param_block* block = param_block_ptr;
  block->header.load_mode_flags |= hdr::load_randomized;
  placement.mem_limit = paging_5level_active ? limit_5level : limit_4level;

  const u64 cmdline = cmdline_address();
  // Has to see the original *output, which the physical choice below may overwrite.
  fill_fixed_spans(block, input, *output, cmdline);
  if (cmdline) scan_placement_options();
  placement.immovable_span_count = srat_immovable_spans();

  // Output at 3 GiB gives a minimum of 512 MiB; output at 17 MiB gives 18 MiB.
  const u64 minimum = align_up_2m(*output < lowest_address_cap ? *output : lowest_address_cap);
  if (u64 chosen = choose_physical(block, minimum, output_size)) *output = chosen;
  else print_warning("Physical KASLR disabled: no suitable memory region!");

  // The + 1 counts the slot that ends flush with the window. For a 48 MiB image, (1008 - 48) / 2 +
  // 1 = 481 slots, the last at 16 + 960 = 976 MiB. The draw is separate from the physical one.
  const u64 slots = ((virt_window - output_size) >> slot_shift) + 1;
  *virt_addr = virt_base + (boot_random_u64() % slots) * slot_align;
}
