// Linked only into a test variant of the image, in front of the placement chooser (ld --wrap):
// first a fault on purpose on an absent page, which the handler maps and the code resumes from
// with every register intact; then a write to a page of free low memory it made read-only with
// the image's own attribute code, so the unexpected-fault report can be seen under a real
// machine. Nothing in the image calls it.
#include "image/decompressor/console.h"
#include "image/early-mm/ident_map.h"
#include "image/early-mm/page_attrs.h"

namespace {
// Below the test loader's tables and block, and away from the text screen.
constexpr u64 fault_target = 0x5000;
// Beyond what the 32-bit entry's 4 GiB map covers.
constexpr u64 absent_page = 0x200000000;
}  // namespace

extern "C" {

void __real_kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr);
u64 fault_resume_check(u64 address);

void __wrap_kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr) {
  console_write(fault_resume_check(absent_page) ? "fault-regs=ok\n" : "fault-regs=bad\n");
  if (change_page_bits(fault_target, 0, pte_writable) == 0)
    *reinterpret_cast<volatile u8*>(fault_target) = 0;
  __real_kaslr_select_addresses(input, output, output_size, virt_addr);
}

}  // extern "C"
