/*
 * Resets the shared guest-test state before each test and stands in for the mapping calls the
 * guest code makes. Page-attribute calls go through record, which logs the name and picks the
 * result; identity-map ranges go to a list of their own. The state is global, so what one test
 * leaves behind lasts until the next SetUp.
 */
#include "testing/fakes/guest_test_support.h"

#include <cstring>

#include "image/guest/cpuid_guest.h"
#include "image/guest/ghcb.h"
#include "image/guest/sev.h"
#include "image/runtime/cpu_caps.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"

namespace {
std::vector<std::string> g_calls;
std::string g_failing;

int record(const char* name) {
  g_calls.push_back(name);
  // A failing call has been logged too. An empty g_failing matches none of the three names, so
  // they succeed.
  return g_failing == name ? -12 : 0;
}
}  // namespace

std::vector<std::string> page_attr_calls() { return g_calls; }
// Holds one name at a time: a second call replaces the first.
void fail_page_attr(const std::string& name) { g_failing = name; }

void reprobe_caps() {
  cpu_caps_probed = 0;
  std::memset(cpu_cap_words, 0, sizeof cpu_cap_words);
}

extern "C" {
int decrypt_page_mapping(u64) { return record("decrypt"); }
int encrypt_page_mapping(u64) { return record("encrypt"); }
int drop_page_mapping(u64) { return record("drop"); }
}

void guest_test::SetUp() {
  fake::reset();
  fake::reset_hypervisor();
  fake::reset_system_regs();
  // Throwing gets control back to the test from code that would otherwise stop for good.
  fake::cpu().on_halt = [] { throw halted{}; };
  g_calls.clear();
  mapped_ranges().clear();
  g_failing.clear();
  reprobe_caps();
  sev_status_bits = 0;
  mem_encrypt_mask = 0;
  ghcb_protocol_version = 0;
  boot_ghcb = nullptr;
  std::memset(&ghcb_page, 0, sizeof ghcb_page);
  std::memset(&cpuid_page_copy, 0, sizeof cpuid_page_copy);
  cpuid_std_max = cpuid_hyp_max = cpuid_ext_max = 0;
}

// The boot data walk warns about a runaway chain; the guest tests keep no console.
extern "C" void print_warning(const char*) {}

// The boot identity maps and the read-back check, as sev_ident_map_extras sees them.
std::vector<std::pair<u64, u64>>& mapped_ranges() {
  static std::vector<std::pair<u64, u64>> ranges;
  return ranges;
}
extern "C" void boot_ident_map_range(u64 start, u64 end) { mapped_ranges().push_back({start, end}); }
extern "C" u64 cbit_readback_check64(u64 new_top_table) { return new_top_table; }
