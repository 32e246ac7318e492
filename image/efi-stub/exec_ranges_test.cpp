// Executable ranges against fake firmware of both widths: the memory-attribute protocol, the
// DXE services' memory-space walk, and neither.
#include "image/efi-stub/exec_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/stub_main.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_memory_protection.h"

namespace {

using fake_efi::attribute_call;
using fake_efi::gcd_descriptor;
using fake_efi::gcd_mmio;
using fake_efi::gcd_system_memory;
using fake_efi::space_call;
using fake_efi::width;

constexpr u64 mib = 1 << 20;
constexpr u64 wb = efi::memory_wb, xp = efi::memory_xp, ro = efi::memory_ro;

const char* name(width w) { return w == width::w64 ? "64-bit firmware" : "32-bit firmware"; }

// Each case calls use() first, then adds fake interfaces to that firmware, then a find_ helper to
// publish them in the stub's globals. make_range_executable chooses its path from those globals
// alone, so an interface that was added but not found does not take part.
struct ExecRanges : ::testing::Test {
  void use(width w) {
    fake_efi::make(w);
    // Lets the level 4 warnings through to the console text that the rows compare.
    stub_log_threshold = 7;
    // Both globals outlive a case. Left set, they would still refer to the interfaces of the
    // previous row's firmware, and the test with neither interface would take one of the other
    // paths.
    stub_memory_attribute = 0;
    stub_dxe_services = 0;
  }
  fake_efi::firmware& fw() { return fake_efi::fw(); }
  // As the main flow finds them.
  void find_attribute_protocol() {
    ASSERT_EQ(efi_locate_protocol(&efi_guids::memory_attribute, &stub_memory_attribute),
              efi::success);
  }
  void find_dxe(const fake_efi::dxe_fake& d) { stub_dxe_services = d.table; }
};

// Checks the order of the two protocol calls, their page-rounded arguments and which status comes
// back. For 0x1234800 and 256 bytes the last byte is 0x12348FF, so the range runs from 0x1234000
// to 0x1235000, one page. For 0x5FFF and 2 bytes the last byte is 0x6000, which brings in a second
// page.
TEST_F(ExecRanges, MemoryAttributeProtocol) {
  struct row {
    const char* what;
    u64 start, size;
    // Answers for the set and the clear calls, kept apart so that a row can refuse either one.
    // Rows that expect success leave both empty.
    std::vector<efi_status> set_status, clear_status;
    efi_status want;
    // In call order: true marks the call that sets read-only, false the one that clears
    // execute-never. A refused set leaves a single entry, because the clear is then skipped.
    std::vector<attribute_call> calls;
    std::string console;
  };
  const efi_status denied = efi::access_denied, unsupported = efi::unsupported;
  const row rows[] = {
      {"2 KiB into a page, 256 bytes: that whole page, read-only then executable",
       0x1234800, 256, {}, {}, efi::success,
       {{true, 0x1234000, 0x1000, ro}, {false, 0x1234000, 0x1000, xp}}, ""},
      {"the kernel's first 16 MiB", 64 * mib, 16 * mib, {}, {}, efi::success,
       {{true, 64 * mib, 16 * mib, ro}, {false, 64 * mib, 16 * mib, xp}}, ""},
      {"two bytes across a page boundary: both pages", 0x5FFF, 2, {}, {}, efi::success,
       {{true, 0x5000, 0x2000, ro}, {false, 0x5000, 0x2000, xp}}, ""},
      {"above 4 GiB: both halves of every 64-bit argument arrive", 0x123456000, 0x1000, {}, {},
       efi::success, {{true, 0x123456000, 0x1000, ro}, {false, 0x123456000, 0x1000, xp}}, ""},
      {"read-only refused: its status, execute permission never asked for", 64 * mib, 16 * mib,
       {denied}, {}, denied, {{true, 64 * mib, 16 * mib, ro}},
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n"},
      {"execute permission refused: its status", 64 * mib, 16 * mib, {}, {unsupported},
       unsupported, {{true, 64 * mib, 16 * mib, ro}, {false, 64 * mib, 16 * mib, xp}},
       "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\n"},
  };
  for (width w : {width::w64, width::w32}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(name(w)) + ": " + r.what);
      use(w);
      auto& m = fake_efi::add_memory_attribute(fw());
      m.set_status.assign(r.set_status.begin(), r.set_status.end());
      m.clear_status.assign(r.clear_status.begin(), r.clear_status.end());
      // With both interfaces present the protocol is the one used.
      auto& dxe = fake_efi::add_dxe_services(fw());
      // Execute-never system memory under every row's range, so the walk would find work to do if
      // it were started by mistake.
      dxe.space = {{0, 8ull << 30, xp, gcd_system_memory}};
      find_attribute_protocol();
      find_dxe(dxe);
      EXPECT_EQ(make_range_executable(r.start, r.size), r.want);
      EXPECT_EQ(m.calls, r.calls);
      // One lookup would already mean that the DXE path had run, even if it had changed nothing.
      EXPECT_TRUE(dxe.lookups.empty());
      EXPECT_EQ(fw().console_text(), r.console);
    }
  }
}

// Follows the walk from descriptor to descriptor. It moves to the end of the one just read and
// stops at the range's end, at a failed lookup or change, or at a descriptor that does not contain
// the address asked about. In the last row 0x180000 plus the length wraps round to 1, which is not
// above 0x180000, so that descriptor is left unchanged.
TEST_F(ExecRanges, DxeWalk) {
  struct row {
    const char* what;
    u64 start, size;
    std::vector<gcd_descriptor> space;
    std::vector<efi_status> set_status;
    // The addresses asked about, in order. The first is the start as given, not rounded down, and
    // each later one is the end of the descriptor before it.
    std::vector<u64> lookups;
    // The changes made, each cut to the whole pages of the range. For start 0x100800 and size
    // 0x1000 those pages run from 0x100000 to 0x102000, so the 16 MiB descriptor gives one change
    // of 0x2000 bytes.
    std::vector<space_call> set_calls;
    std::string console;
  };
  const row rows[] = {
      {"XP system memory, then I/O memory, then plain system memory: only the first part",
       1 * mib, 3 * mib,
       {{0, 2 * mib, xp, gcd_system_memory},
        {2 * mib, 1 * mib, xp, gcd_mmio},
        {3 * mib, 2 * mib, wb, gcd_system_memory}},
       {}, {1 * mib, 2 * mib, 3 * mib}, {{1 * mib, 1 * mib, wb}}, ""},
      {"one read-only descriptor: cut to the range's whole pages", 0x100800, 0x1000,
       {{0, 16 * mib, ro | wb, gcd_system_memory}}, {}, {0x100800}, {{0x100000, 0x2000, wb}}, ""},
      {"protected descriptors in a row: each part on its own", 0x100000, 0x100000,
       {{0x100000, 0x80000, xp, gcd_system_memory},
        {0x180000, 0x80000, ro | xp, gcd_system_memory}},
       {}, {0x100000, 0x180000},
       {{0x100000, 0x80000, wb}, {0x180000, 0x80000, wb}}, ""},
      {"a gap the firmware knows nothing of: the walk ends", 1 * mib, 2 * mib,
       {{0, 2 * mib, wb, gcd_system_memory}}, {}, {1 * mib, 2 * mib}, {}, ""},
      {"refused: a warning, and the walk ends", 0x100000, 0x100000,
       {{0x100000, 0x80000, xp, gcd_system_memory},
        {0x180000, 0x80000, xp, gcd_system_memory}},
       {efi::device_error}, {0x100000}, {{0x100000, 0x80000, wb}},
       "EFI stub: WARNING: Unable to unprotect memory range [00100000,00180000]: "
       "8000000000000007\n"},
      {"a descriptor of length 0 ends the walk instead of asking for it forever", 0x100000,
       0x100000,
       {{0x100000, 0x80000, xp, gcd_system_memory}, {0x180000, 0, xp, gcd_system_memory}},
       {}, {0x100000, 0x180000}, {{0x100000, 0x80000, wb}}, ""},
      {"a descriptor wrapping past the top of the address space ends the walk", 0x100000,
       0x100000,
       {{0x100000, 0x80000, xp, gcd_system_memory},
        {0x180000, ~0ull - 0x17FFFF + 1, xp, gcd_system_memory}},
       {}, {0x100000, 0x180000}, {{0x100000, 0x80000, wb}}, ""},
  };
  for (width w : {width::w64, width::w32}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(name(w)) + ": " + r.what);
      use(w);
      auto& dxe = fake_efi::add_dxe_services(fw());
      dxe.space = r.space;
      dxe.set_status.assign(r.set_status.begin(), r.set_status.end());
      find_dxe(dxe);
      // Success is expected even in the row where the firmware refuses the change: the walk
      // reports nothing to its caller, so only the console shows the refusal.
      EXPECT_EQ(make_range_executable(r.start, r.size), efi::success);
      EXPECT_FALSE(dxe.runaway);
      // The exact list also proves where the walk stopped. After the refused change, 0x180000 is
      // missing although a protected descriptor starts there.
      EXPECT_EQ(dxe.lookups, r.lookups);
      EXPECT_EQ(dxe.set_calls, r.set_calls);
      EXPECT_EQ(fw().console_text(), r.console);
    }
  }
}

// Firmware that answers with a descriptor not holding the address asked about: taken at its
// word, the part to change would run from its start back to the range's end and wrap.
TEST_F(ExecRanges, DxeDescriptorElsewhereEndsTheWalk) {
  use(width::w64);
  auto& dxe = fake_efi::add_dxe_services(fw());
  // Gives the same descriptor for every address. Its base 0x10000000 lies above the 0x100000 asked
  // about, so the walk must return before it works out a length, which would be 0x101000 -
  // 0x10000000.
  dxe.lookup = [](u64, gcd_descriptor* out) {
    *out = {0x10000000, 0x100000, xp, gcd_system_memory};
    return true;
  };
  find_dxe(dxe);
  EXPECT_EQ(make_range_executable(0x100000, 0x1000), efi::success);
  EXPECT_EQ(dxe.lookups, std::vector<u64>{0x100000});
  EXPECT_TRUE(dxe.set_calls.empty());
}

// With both globals 0 the function has nothing to call and still returns success.
TEST_F(ExecRanges, NeitherInterfaceCallsNoFirmware) {
  for (width w : {width::w64, width::w32}) {
    SCOPED_TRACE(name(w));
    use(w);
    EXPECT_EQ(make_range_executable(64 * mib, 16 * mib), efi::success);
    EXPECT_TRUE(fw().calls.empty());
    // Calls to 32-bit firmware have a log of their own, so both logs are checked for either width.
    EXPECT_TRUE(fake_efi_platform::call32_log.empty());
    EXPECT_EQ(fw().console_text(), "");
  }
}

// The protocol is present here, so the empty call list at the end shows that these sizes and
// ranges are settled before the firmware is reached.
TEST_F(ExecRanges, EmptyAndTopOfAddressSpace) {
  use(width::w64);
  auto& m = fake_efi::add_memory_attribute(fw());
  find_attribute_protocol();
  // An empty range succeeds at once; without that early return, start + size - 1 would fall in the
  // page before start.
  EXPECT_EQ(make_range_executable(64 * mib, 0), efi::success);
  // The last page's end would round to 0.
  EXPECT_EQ(make_range_executable(~0ull - 0xFFF, 0x100), efi::invalid_parameter);
  // Here start + size itself wraps: 0xFFFFFFFFFFFFF000 + 0x2000 gives 0x1000, which is below
  // start.
  EXPECT_EQ(make_range_executable(~0ull - 0xFFF, 0x2000), efi::invalid_parameter);
  EXPECT_TRUE(m.calls.empty());
}

}  // namespace
