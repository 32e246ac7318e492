// The boot identity maps and the on-demand page-fault handler, on host memory: host addresses
// stand for physical ones, and a host array stands for the image with its page-table area.
#include "image/early-mm/boot_ident_maps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/decompressor/console.h"
#include "image/early-mm/idt.h"
#include "image/early-mm/testdata/table_walk.h"
#include "image/format/param_block.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"
#include "testing/fakes/guest_hooks_fake.h"

// The image as the linker lays it out: code and data, then the 32-page table area and the
// paging page, then its end.
asm(R"(
	.bss
	.balign 4096
	.globl _head
_head:
	.skip 0x3000
	.globl page_table_area
page_table_area:
	.skip 33 * 4096
	.globl pm_mem_end
pm_mem_end:
	.text
)");

namespace {

constexpr u64 mib2 = 1ull << 21;
// Thrown by the halt hook, so that code which would stop the processor for good unwinds back into
// the test instead.
struct halted {};

u64 area() { return reinterpret_cast<u64>(page_table_area); }
// Pages count from 0: page_of_area(6) is area() + 0x6000, the first page after the six that the
// head tables fill.
u64 page_of_area(int n) { return area() + 4096ull * n; }

// Memory for the block, the command line and records, with a 2 MiB boundary in its middle.
struct boot_memory {
  boot_memory() {
    // The alignment makes at(0) and at(mib2) the starts of two neighbouring 2 MiB pages, so a test
    // picks by offset alone whether an object crosses from one to the other.
    base = static_cast<u8*>(std::aligned_alloc(mib2, 2 * mib2));
    std::memset(base, 0, 2 * mib2);
  }
  ~boot_memory() { std::free(base); }
  u64 at(u64 offset) const { return reinterpret_cast<u64>(base) + offset; }
  u8* base;
};

class BootMaps : public ::testing::Test {
 protected:
  // The code under test keeps its state in globals, so each one a former test may have changed is
  // put back here. One test also calls this directly to start over for each of its cases.
  void SetUp() override {
    fake::reset();
    fake::reset_system_regs();
    fake::reset_guest_hooks();
    // The throw also runs the destructor of the handler's depth guard. Without that, the depth
    // would stay raised after a fatal report and every later fault would count as nested.
    fake::cpu().on_halt = [] { throw halted{}; };
    fake::physmem().passthrough = true;  // the records lie in host memory
    port_hook_table = {cpu_port_read_byte, cpu_port_write_byte, cpu_port_write_word};
    early_serial_port = 0x3F8;
    screen_cols = screen_rows = 0;
    set_paging_depth(4);
    // setup_boot_ident_maps takes the encryption bit out of this mask and never puts it back, so a
    // test that sets such a bit would narrow the mask for those after it.
    phys_addr_mask = 0x000FFFFFFFFFFFFF;
    std::memset(page_table_area, 0, 33 * 4096);
    block = reinterpret_cast<boot_param_block*>(mem.at(0x1000));
    std::memset(block, 0, sizeof *block);
    const u64 line = mem.at(0x3000);
    std::strcpy(reinterpret_cast<char*>(line), "console=ttyS0");
    // Host addresses need more than 32 bits, so the address is split over the two fields.
    block->header.cmdline_addr_lo = u32(line);
    block->cmdline_addr_hi = u32(line >> 32);
  }
  void TearDown() override { set_paging_depth(4); }

  // What head_entry32 leaves: the first six pages of the area mapping 0-4 GiB.
  void build_head_tables() {
    auto* t = reinterpret_cast<u64*>(page_table_area);
    // The indices count 8-byte entries, 512 to a page: t[0] is the top table in page 0, t[512]
    // starts page 1, and t[1024] starts page 2. The 7 means present, writable and user.
    t[0] = page_of_area(1) | 7;
    for (int i = 0; i < 4; ++i) t[512 + i] = page_of_area(2 + i) | 7;
    // 2048 entries of 2 MiB make 4 GiB. The flags 0x183 lack the accessed and dirty bits of
    // boot_leaf_flags (0x1E3), which tells a head entry from one the builder wrote.
    for (int j = 0; j < 2048; ++j) t[1024 + j] = u64(j) * mib2 | 0x183;
  }
  u64* top() const { return reinterpret_cast<u64*>(boot_top_table); }
  bool mapped(u64 address) const { return leaf_of(top(), address) & pte_present; }
  std::string serial() {
    std::string out;
    for (const auto& a : fake::io().writes_to(0x3F8)) out += char(a.value);
    return out;
  }
  // Runs the fault handler for a fault at address; true when it returned (mapped).
  bool fault(u64 address, u64 error_code, u64 rip_offset = 0x4abc) {
    // The handler takes the faulting address from CR2, not from the frame.
    fake::system_regs().cr2 = address;
    exception_frame frame{};
    frame.rip = reinterpret_cast<u64>(_head) + rip_offset;
    try {
      page_fault_on_demand(&frame, error_code);
    } catch (const halted&) {
      return false;
    }
    return true;
  }

  boot_memory mem;
  boot_param_block* block;
  // An empty table outside the area: CR3 pointing here makes setup start a new top table. It must
  // be page-aligned, because setup drops the low 12 bits of CR3.
  alignas(4096) u64 loader_top[512] = {};
};

TEST_F(BootMaps, HeadTablesInForceAreExtendedFromTheSeventhPage) {
  build_head_tables();
  fake::system_regs().cr3 = area();
  setup_boot_ident_maps(block);
  EXPECT_EQ(boot_top_table, area());
  EXPECT_EQ(boot_page_pool.pool_base, page_of_area(6));
  // 32 pages less the six in use leave 26, and 26 * 4096 is 0x1A000.
  EXPECT_EQ(boot_page_pool.pool_size, 0x1A000u);
  EXPECT_GT(boot_page_pool.pool_used, 0u);
  EXPECT_EQ(leaf_of(top(), 0xC0000000), 0xC0000000 | 0x183) << "the head's 4 GiB map stays";
  EXPECT_TRUE(mapped(reinterpret_cast<u64>(_head)));
  EXPECT_TRUE(mapped(reinterpret_cast<u64>(pm_mem_end) - 1)) << "the pool's own pages";
  EXPECT_EQ(fake::system_regs().cr3_writes, std::vector<u64>{area()});
}

// The second record points back to the first, so only the walk's own limit ends it. Setup must
// then warn and carry on, and a range mapped again changes nothing, since present entries are
// kept.
TEST_F(BootMaps, CyclicRecordChainIsMappedOnceAndReported) {
  const u64 rec1 = mem.at(0x5000), rec2 = mem.at(0x6000);
  *reinterpret_cast<boot_data_record*>(rec1) = {rec2, 1, 16};
  *reinterpret_cast<boot_data_record*>(rec2) = {rec1, 1, 16};
  block->header.boot_data_head = rec1;
  setup_boot_ident_maps(block);
  EXPECT_TRUE(mapped(rec1));
  EXPECT_TRUE(mapped(rec2));
  std::string serial;
  for (const auto& w : fake::io().writes_to(0x3F8)) serial += char(w.value);
  EXPECT_NE(serial.find("Boot data chain does not end"), std::string::npos);
}

TEST_F(BootMaps, LoaderTablesAreReplacedByAFreshTopTable) {
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top) | 0x18;  // flag bits are not address
  // The record is a 16-byte header and 64 bytes of payload, so it runs from mib2 - 8 to mib2 + 72.
  // Its end rounds up to 2 * mib2, which brings in the second page.
  const u64 rec2 = mem.at(mib2 - 8);  // header and payload straddle the 2 MiB boundary
  const u64 rec1 = mem.at(0x5000);
  *reinterpret_cast<boot_data_record*>(rec1) = {rec2, 1, 16};
  *reinterpret_cast<boot_data_record*>(rec2) = {0, 1, 64};
  block->header.boot_data_head = rec1;
  setup_boot_ident_maps(block);

  // The top table is the first page taken from the pool, so it lies at the very start of the area.
  EXPECT_EQ(boot_top_table, area());
  EXPECT_EQ(boot_page_pool.pool_base, area());
  EXPECT_EQ(boot_page_pool.pool_size, 0x20000u);
  for (u64 a : {reinterpret_cast<u64>(_head), reinterpret_cast<u64>(pm_mem_end) - 1,
                reinterpret_cast<u64>(block), mem.at(0x3000), rec1, rec2, rec2 + 16 + 63})
    EXPECT_TRUE(mapped(a)) << std::hex << a;
  EXPECT_FALSE(mapped(0)) << "low memory waits for its first fault";
  for (u64 e : loader_top) EXPECT_EQ(e, 0u) << "the loader's tables are not written";
  EXPECT_EQ(param_block_ptr, block);
  EXPECT_EQ(fake::system_regs().cr3_writes, std::vector<u64>{area()});
  EXPECT_EQ(fake::guest_hooks().ident_map_extras_tables, std::vector<u64>{area()});
  EXPECT_EQ(fake::guest_hooks().unhandled_features_checks, 1);
}

TEST_F(BootMaps, BlockAcrossATwoMegabyteBoundaryMapsBothPages) {
  block = reinterpret_cast<boot_param_block*>(mem.at(mib2 - 2048));
  // The zeroed block no longer holds the command-line address from SetUp, so it is the block's own
  // range that has to map both pages.
  std::memset(block, 0, sizeof *block);
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  setup_boot_ident_maps(block);
  EXPECT_TRUE(mapped(mem.at(0)));
  EXPECT_TRUE(mapped(mem.at(mib2)));
}

TEST_F(BootMaps, FiveLevelHeadMapIsRecognisedThroughItsTopEntry) {
  build_head_tables();
  set_paging_depth(5);
  alignas(4096) static u64 five[512];
  // With five levels CR3 names a table above the head's. Setup follows entry 0, strips the flags
  // (0x67 here) and compares the result with the area to recognise the head map.
  five[0] = area() | 0x67;
  fake::system_regs().cr3 = reinterpret_cast<u64>(five);
  setup_boot_ident_maps(block);
  EXPECT_EQ(boot_top_table, reinterpret_cast<u64>(five));
  EXPECT_EQ(boot_page_pool.pool_base, page_of_area(6));
  EXPECT_TRUE(mapped(reinterpret_cast<u64>(block)));
}

TEST_F(BootMaps, EncryptionBitLeavesTheAddressMaskAndMarksEveryEntry) {
  // Host user addresses lie below bit 47, so this bit in an entry can come only from the flags,
  // not from the mapped address.
  const u64 cbit = 1ull << 47;
  mem_encrypt_mask = cbit;
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top) | cbit;
  setup_boot_ident_maps(block);
  EXPECT_EQ(phys_addr_mask, 0x000FFFFFFFFFFFFF & ~cbit);
  EXPECT_EQ(boot_top_table, area());
  const u64 leaf = leaf_of(top(), reinterpret_cast<u64>(block));
  EXPECT_EQ(leaf & cbit, cbit);
  EXPECT_EQ(top()[(reinterpret_cast<u64>(block) >> 39) & 511] & cbit, cbit);
}

// Only bits 0, 2 and 3 of the error code (mask 0x0D) refuse a fault. 0x12 has bits 1 and 4 set, so
// it is mapped, while 0x03 is refused for its bit 0.
TEST_F(BootMaps, FaultHandlerMapsAbsentPagesAndRefusesEverythingElse) {
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  setup_boot_ident_maps(block);
  fake::guest_hooks().ghcb_page = 0x7000;
  struct {
    u64 error_code, address;
    bool maps;
    const char* report;
  } cases[] = {
      {0x00, 0x40001234, true, nullptr},   // read
      {0x02, 0x80001234, true, nullptr},   // write
      {0x10, 0xC0001234, true, nullptr},   // instruction fetch
      {0x12, 0x100000000, true, nullptr},  // write with the fetch bit: still absent
      {0x01, 0x140000000, false, "Unexpected page-fault:"},  // protection violation
      {0x03, 0x180000000, false, "Unexpected page-fault:"},
      {0x04, 0x1C0000000, false, "Unexpected page-fault:"},  // user mode
      {0x08, 0x200000000, false, "Unexpected page-fault:"},  // reserved bit
      {0x00, 0x7FF8, false, "Page-fault on GHCB page:"},
      {0x00, 0x0010000000000000, false, "Unexpected page-fault:"},  // past the physical limit
      {0x00, (1ull << 48) + 0x300000000, false, "Unexpected page-fault:"},  // past 4-level reach
      {0x00, 0xFFFFFFFF81000000, false, "Unexpected page-fault:"},
  };
  for (const auto& c : cases) {
    // Each report must start at the first byte of the output, so the output of the case before is
    // dropped.
    fake::io().log.clear();
    EXPECT_EQ(fault(c.address, c.error_code), c.maps) << std::hex << c.address;
    if (c.maps) {
      EXPECT_EQ(leaf_of(top(), c.address), (c.address & ~(mib2 - 1)) | boot_leaf_flags);
      EXPECT_EQ(leaf_of(top(), (c.address & ~(mib2 - 1)) + mib2), 0u) << "exactly one 2 MiB page";
    } else {
      EXPECT_EQ(serial().rfind(c.report, 0), 0u) << serial();
      EXPECT_EQ(leaf_of(top(), c.address), 0u) << std::hex << c.address;
    }
  }
  // The processor does not cache absent entries, so a newly filled one takes effect without a
  // reload. The single write is the one from setup.
  EXPECT_EQ(fake::system_regs().cr3_writes.size(), 1u) << "on-demand maps load no CR3";
}

TEST_F(BootMaps, ReportGivesCodeAddressAndRipDigitForDigit) {
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  setup_boot_ident_maps(block);
  ASSERT_FALSE(fault(0x123456789, 3));
  EXPECT_EQ(serial(),
            "Unexpected page-fault:\r\nError Code: 0000000000000003"
            "\r\nCR2: 0x0000000123456789"
            "\r\nRIP relative to _head: 0x0000000000004abc\r\n"
            "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
}

// The first byte of the outer report raises a second fault. The handler finds its depth already at
// 1 and halts before it reads CR2 or touches the tables.
TEST_F(BootMaps, FaultInsideTheFaultReportStopsAtOnce) {
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  setup_boot_ident_maps(block);
  bool nested_returned = true;
  fake::io().write_handler = [&](u16, int, u32) {
    fake::io().write_handler = nullptr;
    nested_returned = fault(0x140000000, 0);  // absent page: mapped, were it not nested
  };
  EXPECT_FALSE(fault(0x123456789, 3));
  EXPECT_FALSE(nested_returned);
  EXPECT_EQ(leaf_of(top(), 0x140000000), 0u);
}

TEST_F(BootMaps, FaultBeforeTheNewTablesAreLoadedStops) {
  // Until CR3 names the new tables a fault could only map into tables the processor does not
  // use, and would repeat forever.
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  bool mapped_inside = true;
  // The hook runs after the boot ranges are mapped but before CR3 is written. The address and
  // error code would be accepted at any later time, so only the not-yet-live state can refuse
  // them.
  fake::guest_hooks().on_ident_map_extras = [&] { mapped_inside = fault(0x40000000, 0); };
  setup_boot_ident_maps(block);
  EXPECT_FALSE(mapped_inside);
  EXPECT_EQ(serial().rfind("Unexpected page-fault:", 0), 0u) << serial();
  fake::guest_hooks().on_ident_map_extras = nullptr;
  EXPECT_TRUE(fault(0x40000000, 0)) << "once loaded, faults map";
}

TEST_F(BootMaps, PoolExhaustedByFaultsStopsWithTheMappingError) {
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  setup_boot_ident_maps(block);
  int faults = 0;
  // Each fault in a new 512 GiB span needs two new tables.
  for (u64 span = 1; span < 64 && fault(span << 39, 0); ++span) ++faults;
  // Setup takes at least three of the 32 pages: a top table and two lower ones. The 29 left serve
  // at most 14 faults at two pages each; then the pool returns null and the builder's error
  // becomes the fatal message.
  EXPECT_LT(faults, 16);
  EXPECT_NE(serial().find("Error: kernel_ident_mapping_init() failed"), std::string::npos)
      << serial();
}

TEST_F(BootMaps, NoRecordsWhenTheChainIsEmpty) {
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  block->header.boot_data_head = 0;
  setup_boot_ident_maps(block);
  const u64 used = boot_page_pool.pool_used;
  EXPECT_GT(used, 0u);
  // A head of 0 means no record. Were it taken for an address, the 2 MiB page at 0 would be
  // mapped.
  EXPECT_FALSE(mapped(0));
}

TEST_F(BootMaps, BootDataPastWhatTheTablesReachIsRefused) {
  // Four levels reach below 2^47; above it the top-level index would wrap onto low memory
  // (256 TiB + 1 GiB onto virtual 1 GiB). Five levels reach the whole physical limit.
  struct {
    int levels;
    u64 line;
    bool maps;
  } cases[] = {
      {4, (1ull << 48) + (1ull << 30), false},
      {4, 1ull << 47, false},
      {4, (1ull << 47) - mib2, true},
      {4, (1ull << 47) - 1024, false},  // starts below 2^47, its 2048 bytes cross it
      {5, (1ull << 48) + (1ull << 30), true},
      {5, 1ull << 52, false},
      {4, 1ull << 52, false},
  };
  for (const auto& c : cases) {
    SetUp();
    set_paging_depth(c.levels);
    alignas(4096) static u64 five[512];
    std::memset(five, 0, sizeof five);
    fake::system_regs().cr3 = reinterpret_cast<u64>(c.levels == 5 ? five : loader_top);
    block->header.cmdline_addr_lo = u32(c.line);
    block->cmdline_addr_hi = u32(c.line >> 32);
    bool stopped = false;
    try {
      setup_boot_ident_maps(block);
    } catch (const halted&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, !c.maps) << c.levels << " levels, line at " << std::hex << c.line;
    if (c.maps) {
      EXPECT_EQ(leaf_of(top(), c.line), c.line | boot_leaf_flags) << std::hex << c.line;
      EXPECT_EQ(leaf_of(top(), c.line & ((1ull << 39) - 1)), 0u) << "nothing mapped onto low memory";
    } else {
      EXPECT_NE(serial().find("beyond the physical address limit"), std::string::npos) << serial();
      EXPECT_EQ(leaf_of(top(), c.line & ((1ull << 39) - 1)), 0u) << "nothing mapped onto low memory";
    }
  }
}

TEST_F(BootMaps, RangeEndingOnATwoMegabyteBoundaryAddsNoPage) {
  fake::system_regs().cr3 = reinterpret_cast<u64>(loader_top);
  setup_boot_ident_maps(block);
  // The end is exclusive: 0x40200000 - 1 rounds up to 0x40200000 again, while the start rounds
  // down to 0x40000000, which leaves a single page.
  boot_ident_map_range(0x40001000, 0x40200000);
  EXPECT_TRUE(mapped(0x40000000));
  EXPECT_FALSE(mapped(0x40200000));
}

}  // namespace
