// Linked only into a test variant of the image, in front of the placement chooser (ld --wrap):
// it makes a page of free low memory read-only with the image's own attribute code and writes
// to it, so the unexpected-fault report can be seen under a real machine. Nothing in the image
// calls it.
#include "image/early-mm/ident_map.h"
#include "image/early-mm/page_attrs.h"

namespace {
// Below the test loader's tables and block, and away from the text screen.
constexpr u64 fault_target = 0x5000;
}  // namespace

extern "C" {

void __real_kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr);

void __wrap_kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr) {
  if (change_page_bits(fault_target, 0, pte_writable) == 0)
    *reinterpret_cast<volatile u8*>(fault_target) = 0;
  __real_kaslr_select_addresses(input, output, output_size, virt_addr);
}

}  // extern "C"
