#include "image/decompressor/decompressor_main.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "image/decompressor/console.h"
#include "image/decompressor/heap.h"
#include "image/decompressor/heap_arena.h"
#include "image/decompressor/unpack.h"
#include "image/format/param_block.h"
#include "testing/fakes/fake_hw.h"

// Stand-ins for what decompressor_main calls beyond the console, the heap and the RSDP search.
namespace {

struct halted {
  std::string message;
};

struct placement_choice {
  u64 output;
  u64 virt;
  u64 heap_base;  // what the heap's arena address reads as when the checks run
};
placement_choice placement;
u64 placement_input;
u64 placement_footprint;
int unpack_calls;
u64 unpack_destination, unpack_virt;
decompress_error_fn unpack_error;
bool idt_released;
bool tdx_probed;

}  // namespace

extern "C" {
const u8 packed_kernel_start[16] = {};
const u32 packed_length = 16;
// The unpacked length is below kernel_mem_size, so the memory size decides the footprint in these
// tests.
const u32 unpacked_length = 0x1234567;
const u64 kernel_mem_size = 0x2430000;
const u32 reloc_target_limit = 0;
const u64 kernel_protect_size = 0;

void kaslr_select_addresses(u64 input, u64* output, u64 output_size, u64* virt_addr) {
  placement_input = input;
  placement_footprint = output_size;
  *output = placement.output;
  *virt_addr = placement.virt;
  // Placement runs after heap_setup_arena, so this replaces the real base. The heap address check
  // can then be tried with any value, without an arena at that address.
  decompressor_heap.arena_base = placement.heap_base;
}
void tdx_guest_probe() { tdx_probed = true; }
void idt_release() { idt_released = true; }
}

s64 unpack_packed_kernel(const packed_kernel_view&, u64 destination, u64 virt_addr,
                         decompress_error_fn error) {
  ++unpack_calls;
  unpack_destination = destination;
  unpack_virt = virt_addr;
  unpack_error = error;
  // The entry offset: with the output at 0x1000000, decompressor_main has to return 0x1001234.
  return 0x1234;
}

namespace {

// Worked out by hand: 0x2430000 + 0x1FFFFF = 0x262FFFF, and clearing the low 21 bits leaves
// 0x2600000.
constexpr u64 footprint = 0x2600000;  // max(0x1234567, 0x2430000) aligned up to 2 MiB

class DecompressorMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // fatal_error ends in HLT: the test leaves the halt loop with the text on the serial port.
    fake::cpu().on_halt = [] { throw halted{}; };
    // No EBDA, no RSDP in the BIOS area.
    fake::phys_add(0x400, 0x100);
    fake::phys_add(0xE0000, 0x20000 + 64);
    block = {};
    block.display.text_cols = 80;
    block.display.text_rows = 25;
    block.display.bios_video_mode = 3;
    fake::phys_add(0xB8000, 80 * 25 * 2);
    // A placement that passes all checks, so tests about other steps get as far as unpacking.
    placement = {0x1000000, 0x1000000, 0x5000000};
    unpack_calls = 0;
    idt_released = tdx_probed = false;
    early_serial_port = 0;
    screen_cols = screen_rows = 0;
    // Left empty so that the test can tell that decompressor_main itself installs the default
    // operations.
    port_hook_table = {};
  }
  void TearDown() override { param_block_ptr = nullptr; }

  boot_param_block block;
};

TEST_F(DecompressorMainTest, UnpacksAtTheChosenPlaceAndReturnsTheEntry) {
  // Two bits are set to show that only the load_randomized bit is cleared: 0x03 becomes 0x01.
  block.header.load_mode_flags = 0x03;
  u64 entry = decompressor_main(&block, 0x1000000);
  EXPECT_EQ(entry, 0x1000000u + 0x1234);
  EXPECT_EQ(unpack_calls, 1);
  EXPECT_EQ(unpack_destination, 0x1000000u);
  EXPECT_EQ(unpack_virt, 0x1000000u);
  EXPECT_EQ(unpack_error, &fatal_error);
  EXPECT_EQ(placement_footprint, footprint);
  EXPECT_EQ(placement_input, reinterpret_cast<u64>(packed_kernel_start));
  EXPECT_TRUE(tdx_probed);
  EXPECT_TRUE(idt_released);
  EXPECT_EQ(param_block_ptr, &block);
  EXPECT_EQ(block.header.load_mode_flags, 0x01);
  EXPECT_EQ(port_hook_table.read_byte, &cpu_port_read_byte);
  EXPECT_EQ(port_hook_table.write_byte, &cpu_port_write_byte);
  EXPECT_EQ(port_hook_table.write_word, &cpu_port_write_word);
  EXPECT_EQ(decompressor_heap.arena_end - reinterpret_cast<u64>(decompressor_heap_arena),
            decompressor_heap_size);
}

struct check_case {
  const char* name;
  placement_choice choice;
  const char* message;  // null: accepted
};

class DestinationChecks : public DecompressorMainTest,
                          public ::testing::WithParamInterface<check_case> {};

TEST_P(DestinationChecks, RejectBadPlacementBeforeUnpacking) {
  const auto& c = GetParam();
  placement = c.choice;
  // The command line switches on the serial console, which is where the text of a rejected
  // placement is read back.
  block.header.cmdline_addr_lo = 0x30000;
  u8* line = fake::phys_add(0x30000, 64);
  std::strcpy(reinterpret_cast<char*>(line), "earlyprintk=serial");
  if (!c.message) {
    decompressor_main(&block, 0x1000000);
    EXPECT_EQ(unpack_calls, 1);
    return;
  }
  EXPECT_THROW(decompressor_main(&block, 0x1000000), halted);
  // The checks come before unpacking, so a bad destination must never have been handed to the
  // unpacker.
  EXPECT_EQ(unpack_calls, 0);
  // Everything sent after the divisor byte of the UART's set-up.
  std::string sent;
  for (const auto& a : fake::io().writes_to(0x3F8)) sent += char(a.value);
  // substr(1) below throws on an empty string, so a run that sent nothing is reported here first.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.substr(1), std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
}

// The limits are tried on both sides. The highest virtual offset accepted is 0x40000000 -
// 0x2600000 = 0x3DA00000, where the kernel ends exactly at the mapping end; one 2 MiB step more is
// refused. The heap address may equal 0x3FFFFFFFFFFF, since only a larger one fails. With both
// addresses misaligned, the physical check runs first and its message is the one printed.
INSTANTIATE_TEST_SUITE_P(
    DecompressorMain, DestinationChecks,
    ::testing::Values(
        check_case{"Defaults", {0x1000000, 0x1000000, 0x5000000}, nullptr},
        check_case{"OutputOneMiBAligned", {0x1100000, 0x1000000, 0x5000000},
                   "Destination physical address inappropriately aligned"},
        check_case{"VirtualOneMiBAligned", {0x1000000, 0x1100000, 0x5000000},
                   "Destination virtual address inappropriately aligned"},
        check_case{"BothMisalignedReportsPhysicalFirst", {0x1100000, 0x1100000, 0x5000000},
                   "Destination physical address inappropriately aligned"},
        check_case{"HeapBelowTheLimit", {0x1000000, 0x1000000, 0x3FFFFFFFFFFF}, nullptr},
        check_case{"HeapPastTheLimit", {0x1000000, 0x1000000, 0x400000000000},
                   "Destination address too large"},
        check_case{"VirtualEndsAtTheMappingEnd", {0x1000000, 0x40000000 - footprint, 0x5000000}, nullptr},
        check_case{"VirtualEndsPastTheMappingEnd",
                   {0x1000000, 0x40000000 - footprint + 0x200000, 0x5000000},
                   "Destination virtual address is beyond the kernel mapping area"},
        // Offset plus footprint wraps to a small sum.
        check_case{"VirtualOffsetWrapsPastZero", {0x1000000, 0xFFFFFFFFFFE00000, 0x5000000},
                   "Destination virtual address is beyond the kernel mapping area"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecompressorMainTest, UnclearedBlockLosesTheLoadersRsdpAndIsSearchedAfresh) {
  // An EBDA at 0x9FC00 holding a valid revision-0 RSDP.
  fake::reset();
  // The halt handler and the screen memory from SetUp have to be put back after the reset.
  fake::cpu().on_halt = [] { throw halted{}; };
  fake::phys_add(0xB8000, 80 * 25 * 2);
  u8* low = fake::phys_add(0x400, 0x100);
  // The word at 0x40E is a real-mode segment, low byte first: 0x9FC0 times 16 gives the EBDA
  // address 0x9FC00.
  low[0x0E] = 0xC0;  // segment 0x9FC0
  low[0x0F] = 0x9F;
  u8* ebda = fake::phys_add(0x9FC00, 0x400 + 64);
  fake::phys_add(0xE0000, 0x20000 + 64);
  u8* rsdp = ebda + 0x20;
  std::memcpy(rsdp, "RSD PTR ", 8);
  u8 sum = 0;
  for (int i = 0; i < 20; ++i) sum = u8(sum + rsdp[i]);
  // The negated sum makes the first 20 bytes add up to 0 modulo 256, which a revision-0 RSDP must
  // do to be accepted.
  rsdp[8] = u8(-sum);
  // A nonzero marker means the loader did not clear the block, so its other fields cannot be
  // relied on. The loader's RSDP address and the EDID byte must go, and the address found is the
  // EBDA start plus 0x20.
  block.uncleared_marker = 1;
  block.rsdp_location = 0x12345678;
  block.edid_block[0] = 0x55;
  decompressor_main(&block, 0x1000000);
  EXPECT_EQ(block.rsdp_location, 0x9FC20u);
  EXPECT_EQ(block.uncleared_marker, 0);
  EXPECT_EQ(block.edid_block[0], 0);
}

// The marker is 0 here, so sanitising leaves the address alone. It is kept although the fake
// memory holds no RSDP to find.
TEST_F(DecompressorMainTest, ClearedBlockKeepsTheLoadersRsdp) {
  block.rsdp_location = 0x12345678;
  decompressor_main(&block, 0x1000000);
  EXPECT_EQ(block.rsdp_location, 0x12345678u);
}

struct screen_case {
  const char* name;
  u8 video_mode, cols, rows;
  u64 memory;
  u32 crtc;
  u32 expect_cols, expect_rows;
};

class ScreenSetup : public DecompressorMainTest, public ::testing::WithParamInterface<screen_case> {};

TEST_P(ScreenSetup, FollowsTheDisplayInfo) {
  const auto& c = GetParam();
  block.display.bios_video_mode = c.video_mode;
  block.display.text_cols = c.cols;
  block.display.text_rows = c.rows;
  decompressor_main(&block, 0x1000000);
  EXPECT_EQ(screen_memory, c.memory);
  EXPECT_EQ(screen_crtc_port, c.crtc);
  EXPECT_EQ(screen_cols, c.expect_cols);
  EXPECT_EQ(screen_rows, c.expect_rows);
}

// The buffer limit is inclusive: 128 x 128 cells of two bytes are exactly 0x8000 bytes and stay
// on, while 255 x 255 cells need 130050 bytes.
INSTANTIATE_TEST_SUITE_P(
    DecompressorMain, ScreenSetup,
    ::testing::Values(screen_case{"Colour", 3, 80, 25, 0xB8000, 0x3D4, 80, 25},
                      screen_case{"Monochrome", 7, 80, 25, 0xB0000, 0x3B4, 80, 25},
                      screen_case{"LargestThatFits", 3, 128, 128, 0xB8000, 0x3D4, 128, 128},
                      // Larger than the 32 KiB text buffer: the screen stays off.
                      screen_case{"TooLargeForTheBuffer", 3, 255, 255, 0xB8000, 0x3D4, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
