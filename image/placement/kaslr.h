#pragma once
// Choice of the kernel's physical and virtual address on the decompressor path, and the
// state the chooser, the option scan, the slot carving and the SRAT scan share.
#include "image/format/types.h"

extern "C" {

void kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr);

}  // extern "C"

struct mem_span {
  u64 base;
  u64 length;
};

struct slot_run {
  u64 first_addr;
  u64 slot_count;
};

inline constexpr u64 slot_align = 0x200000;
inline constexpr int slot_shift = 21;
inline constexpr u64 gib = 1ull << 30;
inline constexpr int gib_shift = 30;
inline constexpr u32 slot_run_capacity = 100;
inline constexpr int excluded_span_count = 8;
inline constexpr int first_option_span = 4;
inline constexpr int option_span_capacity = 4;
inline constexpr int immovable_span_capacity = 2048;
inline constexpr u64 lowest_address_cap = 0x20000000;
inline constexpr u64 virt_base = 0x1000000;
inline constexpr u64 virt_window = 0x3F000000;

// Zero-initialised placement state; the chooser runs once per boot and never resets it.
struct placement_state {
  u64 mem_limit;
  mem_span excluded_spans[excluded_span_count];
  int option_span_count;
  bool option_span_overflow;
  bool gib_page_size_selected;
  u64 gib_pages_to_keep;
  int immovable_span_count;
  mem_span immovable_spans[immovable_span_capacity];
  slot_run slot_runs[slot_run_capacity];
  u32 slot_run_count;
  u64 slot_total;
  bool chain_warned;  // the boot data chain's give-up message is printed once
};

extern "C" {
extern placement_state placement;
}

// Whether memory marked specific-purpose stays out of use; the EFI stub's option decides it,
// and on the decompressor path, which never parses that option, it is always honoured.
bool soft_reserve_honoured();

// Option scan of the command line and the value lists of "memmap" and "efi_fake_mem".
void scan_placement_options();
void exclude_option_ranges(int mode, char* value);

// Slot carving: true from slots_from_region when the slot-run table is full.
bool slots_from_region(mem_span region, u64 minimum, u64 image_size);
void carve_region_slots(u64 start, u64 length, u64 minimum, u64 image_size);
void record_slot_runs(mem_span piece, u64 image_size);
