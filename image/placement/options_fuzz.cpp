// The placement option scan over any command line: it ends, frees its copy, leaves the line
// as it was, stores at most four spans (none at address 0) and only ever lowers the limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/decompressor/console.h"
#include "image/decompressor/heap.h"
#include "image/format/param_block.h"
#include "image/placement/kaslr.h"
#include "testing/fakes/fake_hw.h"

extern "C" {
u32 paging_5level_active = 0;
}

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
// Static storage handed to the heap afresh for each input, so allocations of one run cannot use up
// the next one's space.
alignas(16) u8 arena[0x10000];
boot_param_block block;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake::reset();
  std::string line(reinterpret_cast<const char*>(data), size);
  // Cutting at the first NUL makes line equal to the C string in fake memory, so the later memcmp
  // covers all of it with its terminator.
  line = line.substr(0, line.find('\0'));
  constexpr u64 at = 0x100000;
  u8* p = fake::phys_add(at, line.size() + 1);
  std::memcpy(p, line.c_str(), line.size() + 1);
  block = {};
  block.header.cmdline_addr_lo = u32(at);
  param_block_ptr = &block;
  port_hook_table = {};
  early_serial_port = 0;
  screen_cols = screen_rows = 0;
  decompressor_heap = {};
  heap_set_arena(reinterpret_cast<u64>(arena), reinterpret_cast<u64>(arena + sizeof arena));
  placement = {};
  const u64 start_limit = 1ull << 46;
  placement.mem_limit = start_limit;

  scan_placement_options();

  // Holds on early ends too: "--" or mem=0 only breaks the token loop, and the free follows it.
  check(decompressor_heap.live_count == 0);
  check(std::memcmp(p, line.c_str(), line.size() + 1) == 0);
  // A limit of 0 would mean that a zero size had been applied, which both limit rules skip.
  check(placement.mem_limit <= start_limit && placement.mem_limit != 0);
  check(placement.option_span_count >= 0 && placement.option_span_count <= option_span_capacity);
  for (int i = 0; i < placement.option_span_count; ++i)
    check(placement.excluded_spans[first_option_span + i].base != 0);
  // Entries past the count must still be as the reset left them; a nonzero one shows a store that
  // was not counted.
  for (int i = first_option_span + placement.option_span_count; i < excluded_span_count; ++i)
    check(placement.excluded_spans[i].base == 0 && placement.excluded_spans[i].length == 0);
  // Entries below first_option_span are not the scan's to fill.
  for (int i = 0; i < first_option_span; ++i) check(placement.excluded_spans[i].length == 0);
  param_block_ptr = nullptr;
  return 0;
}
