/*
 * Feeds command lines to the parser and compares the resulting globals at once, gathered into one
 * flags value. Each case starts with a new fake firmware and cleared globals, because the parser
 * changes only what a line names and state would otherwise leak from row to row. The fake's list
 * of live pools shows whether the parser's copy was freed. The parameterised fixture repeats the
 * tests in both firmware widths.
 */
#include "image/efi-stub/options.h"

#include <gtest/gtest.h>

#include <string>

#include "image/efi-stub/log.h"
#include "testing/fakes/fake_firmware_widths.h"

namespace {

struct flags {
  int nokaslr, noinitrd, no5lvl, nochunk, nosoftreserve, pci_dma, threshold;
  bool operator==(const flags&) const = default;
};

void clear() {
  stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_no5lvl = 0;
  stub_opt_nochunk = stub_opt_nosoftreserve = stub_opt_disable_pci_dma = 0;
  // Neither "quiet" (3) nor "efi=debug" (10) gives 7, so a 7 in a result means the threshold was
  // left alone.
  stub_log_threshold = 7;
}

flags now() {
  return {stub_opt_nokaslr, stub_opt_noinitrd, stub_opt_no5lvl, stub_opt_nochunk,
          stub_opt_nosoftreserve, stub_opt_disable_pci_dma, stub_log_threshold};
}

// Failure output: six digits in field order, then the threshold, as in "111000 threshold 7".
std::ostream& operator<<(std::ostream& o, const flags& f) {
  return o << f.nokaslr << f.noinitrd << f.no5lvl << f.nochunk << f.nosoftreserve << f.pci_dma
           << " threshold " << f.threshold;
}

struct StubOptions : fake_efi::in_both_widths {};

TEST_P(StubOptions, Table) {
  struct row {
    std::string line;
    flags want;
  };
  // In the long rows, 2039 x's, a blank and the 7 letters of "nokaslr" make exactly 2047 bytes.
  // One more x cuts the token to "nokasl", which matches nothing.
  const row rows[] = {
      {"   ", {0, 0, 0, 0, 0, 0, 7}},
      {"nokaslr=0 noinitrd no5lvl", {1, 1, 1, 0, 0, 0, 7}},
      {"efi=nochunk efi=debug", {0, 0, 0, 0, 0, 0, 10}},
      {"efi=debug,nochunk", {0, 0, 0, 1, 0, 0, 10}},
      {"efi=nochunk,nosoftreserve efi= x", {0, 0, 0, 0, 0, 0, 7}},
      {"efi=nochunk efi", {0, 0, 0, 1, 0, 0, 7}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 7}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 7}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {0, 0, 0, 0, 0, 1, 7}},
      {"quiet efi=debug", {0, 0, 0, 0, 0, 0, 10}},
      {"efi=debug quiet", {0, 0, 0, 0, 0, 0, 3}},
      {"-- nokaslr", {0, 0, 0, 0, 0, 0, 7}},
      {"quiet -- noinitrd", {0, 0, 0, 0, 0, 0, 3}},
      {"--=1 nokaslr", {1, 0, 0, 0, 0, 0, 7}},
      {"efi=\"nochunk,debug\"", {0, 0, 0, 1, 0, 0, 10}},
      {"efi=nochunkx,xdebug novamap efi=novamap", {0, 0, 0, 0, 0, 0, 7}},
      {"video=vesa video video=efifb:", {0, 0, 0, 0, 0, 0, 7}},
      // Only the first 2047 bytes are parsed: a token crossing that end is cut there.
      {std::string(2039, 'x') + " nokaslr", {1, 0, 0, 0, 0, 0, 7}},
      {std::string(2040, 'x') + " nokaslr", {0, 0, 0, 0, 0, 0, 7}},
      {std::string(2041, 'x') + " quiet", {0, 0, 0, 0, 0, 0, 3}},
      {std::string(2042, 'x') + " quiet", {0, 0, 0, 0, 0, 0, 7}},
      {std::string(2100, 'x') + " no5lvl", {0, 0, 0, 0, 0, 0, 7}},
  };
  for (const auto& r : rows) {
    fake_efi::make();
    clear();
    EXPECT_EQ(parse_stub_options(r.line.c_str()), efi::success);
    EXPECT_EQ(now(), r.want) << r.line.substr(0, 60);
    EXPECT_TRUE(fake_efi::fw().live_pools.empty()) << "the copy is released";
  }
}

TEST_P(StubOptions, NullLineAndFailedCopy) {
  fake_efi::make();
  clear();
  EXPECT_EQ(parse_stub_options(nullptr), efi::success);
  // A null line returns before a pool is asked for.
  EXPECT_EQ(fake_efi::fw().calls[fake_efi::service::allocate_pool], 0);

  fake_efi::fw().scripted[fake_efi::service::allocate_pool] = {efi::out_of_resources};
  EXPECT_EQ(parse_stub_options("nokaslr quiet"), efi::out_of_resources);
  // The failed allocation returns before the first token is read, so neither "nokaslr" nor "quiet"
  // takes effect.
  EXPECT_EQ(now(), (flags{0, 0, 0, 0, 0, 0, 7}));
}

KI_IN_BOTH_WIDTHS(StubOptions);

}  // namespace
