/*
 * Exercises evaluate() together with parse_report(): a map of keys and values is written out as a
 * framed log, parsed, and judged against a scenario's expectations or a few built in place.
 * Several tests start from one sound GRUB report, change or remove a key, and look for the failure
 * that should follow. The last test passes raw logs that lack a frame or its end, with no
 * expectations at all.
 */
#include "testing/boot/expect.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

// A report as a sound GRUB-on-BIOS boot gives it.
std::map<std::string, std::string> good_grub_bios() {
  return {
      {"phys_addr", "0x1000000"},
      {"virt_addr", "0xffffffff81000000"},
      {"virt_delta_64", "0x0"},
      {"virt_delta_32", "0x0"},
      {"virt_delta_32u", "0x0"},
      {"virt_delta_inv32", "0x0"},
      {"reloc_consistent", "yes"},
      {"segments_consistent", "yes"},
      {"data_check", "ok"},
      {"interrupts", "masked"},
      {"cmdline", "BOOT_IMAGE=/boot/kernel-image nokaslr probe.token=grub-bios-5e1f root=/dev/null"},
      {"e820_count", "3"},
      {"e820_0", "0x0,0x9fc00,1"},
      {"e820_1", "0xf0000,0x10000,2"},
      {"e820_2", "0x100000,0xfee0000,1"},
      {"loader_type", "0x72"},
      {"protocol_version", "0x20f"},
  };
}

// The lines come out sorted by key, not in the order a kernel would print them. That is harmless
// here because evaluate() finds values by key.
std::string as_log(const std::map<std::string, std::string>& kv) {
  std::string log = "probe-report-begin\n";
  for (const auto& [k, v] : kv) log += k + "=" + v + "\n";
  return log + "probe-report-end\n";
}

TEST(BootExpect, SoundGrubBiosReportPasses) {
  const scenario* s = find_scenario("grub_bios");
  // Fatal on purpose, since s is dereferenced next.
  ASSERT_NE(s, nullptr);
  const auto failures = evaluate(parse_report(as_log(good_grub_bios())), s->expected);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(BootExpect, NumberBounds) {
  const auto r = parse_report(as_log({{"kernel_end", "0xa000000"}}));
  // Both bounds are inclusive: a value equal to the limit satisfies at_most and at_least alike.
  EXPECT_TRUE(evaluate(r, {at_most("kernel_end", "0xa000000"), at_least("kernel_end", "0xa000000")}).empty());
  // The limit is now one below the value, the smallest step that must fail.
  const auto over = evaluate(r, {at_most("kernel_end", "0x9ffffff")});
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0], "kernel_end: expected at most 0x9ffffff, got 0xa000000");
}

TEST(BootExpect, GrubBiosCatchesFaultyBoots) {
  struct row {
    const char* key;
    const char* value;  // nullptr: the key is missing
    // A fragment to be found in some failure line, not the complete line.
    const char* failure;
  };
  // Each row spoils one key of the sound report. The last row keeps the map well formed but
  // changes its only range above 1 MiB to type 2, so the complaint has to come from the summary
  // check and not from a single entry.
  const row rows[] = {
      {"cmdline", "BOOT_IMAGE=/boot/kernel-image nokaslr", "cmdline: expected"},
      {"cmdline", nullptr, "cmdline: missing"},
      {"phys_addr", "0x100000", "phys_addr: expected at least"},
      {"phys_addr", "0x1100000", "phys_addr: expected a multiple of 0x200000"},
      {"phys_addr", "sixteen", "phys_addr: expected a number"},
      {"reloc_consistent", "no", "reloc_consistent"},
      {"segments_consistent", "no", "segments_consistent"},
      {"virt_delta_64", "0x200000", "virt_delta_64"},
      {"virt_addr", "0xffffffff81001000", "virt_addr: expected a multiple"},
      {"data_check", "bad", "data_check"},
      {"interrupts", "enabled", "interrupts"},
      {"loader_type", "0x0", "loader_type"},
      {"protocol_version", "0x20e", "protocol_version"},
      {"e820_count", "0", "e820_count: expected 1 to 128"},
      {"e820_count", nullptr, "e820_count: missing"},
      {"e820_1", nullptr, "e820_1: missing"},
      {"e820_2", "0x100000,0xfee0000", "e820_2: expected \"base,length,type\""},
      {"e820_2", "0x100000,0x0,1", "e820_2: expected \"base,length,type\""},
      {"e820_2", "0x100000,0xfee0000,2", "no usable RAM"},
  };
  const scenario* s = find_scenario("grub_bios");
  ASSERT_NE(s, nullptr);
  for (const auto& r : rows) {
    // A fresh copy for each row keeps one row's damage out of the next.
    auto kv = good_grub_bios();
    if (r.value)
      kv[r.key] = r.value;
    else
      kv.erase(r.key);
    const auto failures = evaluate(parse_report(as_log(kv)), s->expected);
    ASSERT_FALSE(failures.empty()) << r.key;
    bool found = false;
    // One change can break several expectations: phys_addr at 0x100000 is both too low and no
    // multiple of 0x200000. The wanted text may therefore stand in any of the lines.
    for (const auto& f : failures) found |= f.find(r.failure) != std::string::npos;
    EXPECT_TRUE(found) << r.key << " -> " << failures.front();
  }
}

TEST(BootExpect, E820EntryAnywhereInTheCountedMap) {
  auto kv = good_grub_bios();
  const auto r = parse_report(as_log(kv));
  // The entry is third in the map, and the expectation names no position.
  EXPECT_TRUE(evaluate(r, {e820_entry("0x100000,0xfee0000,1")}).empty());
  // Entries are compared as whole strings, so the same range with another type is no match.
  EXPECT_EQ(evaluate(r, {e820_entry("0x100000,0xfee0000,2")}),
            std::vector<std::string>{"e820: no entry \"0x100000,0xfee0000,2\""});
  // An entry past e820_count is not part of the map.
  kv["e820_count"] = "2";
  // With a count of 2 only e820_0 and e820_1 are searched, though e820_2 is still in the report.
  EXPECT_FALSE(evaluate(parse_report(as_log(kv)), {e820_entry("0x100000,0xfee0000,1")}).empty());
}

// A boot with an initrd must find it intact at its size, whatever the row itself asks.
TEST(BootExpect, InitrdIsCheckedWhereverOneIsPassed) {
  // Only initrd_bytes is set, so the outcome turns on what required_facts() asks for that size.
  scenario s;
  s.initrd_bytes = 0x600000;
  auto kv = good_grub_bios();
  kv["initrd_size"] = "0x600000";
  kv["initrd_check"] = "ok";
  EXPECT_TRUE(evaluate(parse_report(as_log(kv)), required_facts(s)).empty());
  for (const char* verdict : {"bad", "unreadable"}) {
    kv["initrd_check"] = verdict;
    EXPECT_FALSE(evaluate(parse_report(as_log(kv)), required_facts(s)).empty()) << verdict;
  }
  kv["initrd_check"] = "ok";
  // This is 0x1000 bytes short of 0x600000 while the verdict stays "ok", so the size alone has to
  // cause the failure.
  kv["initrd_size"] = "0x5ff000";
  EXPECT_FALSE(evaluate(parse_report(as_log(kv)), required_facts(s)).empty());
  kv.erase("initrd_check");
  kv.erase("initrd_size");
  // With no initrd passed, its two keys are absent and must not be reported as missing.
  s.initrd_bytes = 0;
  EXPECT_TRUE(evaluate(parse_report(as_log(kv)), required_facts(s)).empty());
}

TEST(BootExpect, NoReportOrBrokenFrameFails) {
  // With nothing expected, a failure can only come from the state of the report itself.
  const std::vector<expectation> none;
  EXPECT_EQ(evaluate(parse_report("SeaBIOS\nGRUB error\n"), none),
            std::vector<std::string>{"no report from the probe kernel"});
  const auto early = evaluate(parse_report("probe-early-failure: why\n"), none);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_NE(early[0].find("could not report: probe-early-failure: why"), std::string::npos);
  // The frame opens but does not close; evaluate() passes on the problem that the parser recorded.
  EXPECT_FALSE(evaluate(parse_report("probe-report-begin\nk=1\n"), none).empty());
}

}  // namespace
}  // namespace ki::boot
