// A CPUID page and hypervisor answers of any content: lookups stay inside the table and
// either answer, refuse, or end the guest.
#include <cstdlib>
#include <cstring>

#include "image/guest/cpuid_guest.h"
#include "testing/fakes/fake_guest.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  constexpr size_t head = 4 * 5 + 8 + 8;
  if (size < head) return 0;
  fake::reset();
  fake::reset_hypervisor();
  fake::reset_system_regs();
  u32 v[5];
  std::memcpy(v, data, sizeof v);
  u64 cr4, xcr0;
  std::memcpy(&cr4, data + 20, 8);
  std::memcpy(&xcr0, data + 28, 8);
  fake::system_regs().cr4 = cr4;
  fake::hypervisor().xcr = {xcr0};
  cpuid_std_max = v[2];
  cpuid_hyp_max = v[3];
  cpuid_ext_max = v[4];
  std::memset(&cpuid_page_copy, 0, sizeof cpuid_page_copy);
  size_t n = size - head < sizeof cpuid_page_copy ? size - head : sizeof cpuid_page_copy;
  std::memcpy(&cpuid_page_copy, data + head, n);
  // The hypervisor's MSR-protocol answers come from the input too.
  u64 seed = v[0] * 0x9E3779B97F4A7C15ull;
  fake::hypervisor().msr_reply = [&](u64 req) -> u64 {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed & ~0xFFFull) | ((seed >> 60) ? 0x005 : (req & 0xFFF));
  };
  cpuid_leaf_record r{v[0], v[1], 0, 0, 0, 0};
  try {
    int result = cpuid_page_lookup(nullptr, nullptr, &r);
    if (result != 0 && result != -22 && result != cpuid_err_no_page) std::abort();
    if (result == cpuid_err_no_page && cpuid_page_copy.count != 0) std::abort();
  } catch (const fake::guest_terminated& t) {
    if (t.set != 1 || t.code != 5) std::abort();  // only a failed hypervisor query ends it
  }
  return 0;
}
