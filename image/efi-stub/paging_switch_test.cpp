// The stub's paging-level switch on the host: CPUID, CR3/CR4, interrupt masking, the
// descriptor table and physical memory are fakes; the switch code is the host's stand-in blob.
#include "image/efi-stub/paging_switch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/early-mm/ident_map.h"
#include "image/early-mm/paging_levels.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/options.h"
#include "image/efi-stub/stub_main.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_memory_protection.h"
#include "testing/fakes/fake_system_regs.h"

namespace {

using fake_efi::width;

constexpr u64 la57 = 1ull << 12;
constexpr u64 page = 0x1000;
// Below 4 GiB and page-aligned, as the code under test expects; the second page, for the table,
// starts at 0x7F000.
constexpr u64 area = 0x7E000;  // where the fake firmware's allocation lands
// Length of the host's switch code up to its patch-offset word. The word itself is not copied, so
// no-ops start at this offset.
constexpr u64 code_bytes = 0x66;

// One AllocatePages request as the firmware saw it. max is the address limit the caller passed in,
// not the address handed back.
struct allocation {
  u32 kind, type;
  u64 pages, max;
};

// Puts the globals that the setup and the switch share into a known state. The tests also call
// SetUp themselves for each table row, so it must undo whatever the previous row left behind.
struct PagingSwitch : ::testing::Test {
  void SetUp() override {
    fake::reset();
    fake::reset_system_regs();
    stub_trampoline = 0;
    stub_opt_no5lvl = 0;
    stub_memory_attribute = 0;
    stub_dxe_services = 0;
    mem_encrypt_mask = 0;
    // Bits 0 to 51 count as address bits, so an encryption bit at 47 or 51 is not removed by this
    // mask alone.
    phys_addr_mask = 0x000FFFFFFFFFFFFFull;
  }
  // The mask is a global that outlives the fixture; left set, it would change the addresses later
  // tests compute.
  void TearDown() override { mem_encrypt_mask = 0; }

  // Leaf 0 reports the highest leaf and leaf 7 the LA57 bit. They are set apart, so a row can
  // offer LA57 in a leaf the processor does not claim to have.
  void cpu(bool has_la57, u32 max_leaf = 7) {
    fake::cpu().set_cpuid(0, {max_leaf, 0, 0, 0});
    fake::cpu().set_cpuid(7, {0, 0, has_la57 ? 1u << 16 : 0, 0});
  }
  // Firmware whose AllocatePages hands out the fake physical page at `area`.
  void firmware(width w, efi_status alloc_status = efi::success) {
    fake_efi::make(w);
    low = fake::phys_add(area, 2 * page);
    // A fill that is neither zero nor the no-op byte 0x90, so an untouched page can be told from a
    // cleared or padded one.
    std::memset(low, 0xA5, 2 * page);
    // The slot's offsets for 64-bit and 32-bit firmware: a 24-byte table header and two earlier
    // pointers, 24 + 2 * 8 = 0x28 and 24 + 2 * 4 = 0x20.
    fake_efi::fw().set_boot_service(0x28, 0x20, {fake_efi::arg::n, fake_efi::arg::n,
                                                 fake_efi::arg::n, fake_efi::arg::p},
                                    [this, alloc_status](const fake_efi::args& a) {
                                      auto* addr = a.ptr<u64>(3);
                                      // The limit and the result share one variable, so the limit
                                      // has to be recorded before the result overwrites it. A
                                      // request that is about to fail is recorded too.
                                      allocations.push_back({u32(a[0]), u32(a[1]), a[2], *addr});
                                      if (efi::failed(alloc_status)) return alloc_status;
                                      *addr = area;
                                      return efi::success;
                                    });
  }

  u8* low = nullptr;
  std::vector<allocation> allocations;
};

TEST_F(PagingSwitch, Setup) {
  struct row {
    const char* what;
    width w;
    bool has_la57;
    u32 max_leaf;
    efi_status alloc_status, attribute_status;
    efi_status want;
    bool prepared;
  };
  const row rows[] = {
      {"64-bit firmware, LA57: the copy is prepared", width::w64, true, 7, efi::success,
       efi::success, efi::success, true},
      {"no LA57 (qemu64): no area is allocated", width::w64, false, 0xD, efi::success,
       efi::success, efi::success, false},
      {"highest leaf 6: counts as no LA57, whatever leaf 7 would say", width::w64, true, 6,
       efi::success, efi::success, efi::success, false},
      {"32-bit firmware: no area, the depth stays head_entry32's", width::w32, true, 7,
       efi::success, efi::success, efi::success, false},
      {"no low memory: the allocation's status", width::w64, true, 7, efi::out_of_resources,
       efi::success, efi::out_of_resources, false},
      {"the page cannot be made executable: not looked at", width::w64, true, 7, efi::success,
       efi::unsupported, efi::success, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    allocations.clear();
    cpu(r.has_la57, r.max_leaf);
    firmware(r.w, r.alloc_status);
    auto& m = fake_efi::add_memory_attribute(fake_efi::fw());
    m.set_status = {r.attribute_status};
    // SetUp cleared the protocol pointer, so it is looked up again on this row's firmware; without
    // it the attribute calls would not reach the fake.
    ASSERT_EQ(efi_locate_protocol(&efi_guids::memory_attribute, &stub_memory_attribute),
              efi::success);

    EXPECT_EQ(efi_setup_5level_paging(), r.want);
    // A failed allocation was still asked for; the other unprepared rows must return before
    // asking.
    const bool asked = r.prepared || efi::failed(r.alloc_status);
    ASSERT_EQ(allocations.size(), asked ? 1u : 0u);
    if (asked) {
      // 8 KiB of loader data at or below 4 GiB - 1.
      EXPECT_EQ(allocations[0].kind, efi::allocate_max_address);
      EXPECT_EQ(allocations[0].type, efi::loader_data);
      // stub_trampoline_bytes is 0x2000, which makes two 4 KiB pages: one for code, one for the
      // table.
      EXPECT_EQ(allocations[0].pages, 2u);
      EXPECT_EQ(allocations[0].max, 0xFFFFFFFFu);
    }
    EXPECT_EQ(stub_trampoline, r.prepared ? area : 0);
    if (!r.prepared) {
      EXPECT_TRUE(m.calls.empty());
      EXPECT_EQ(low[0], 0xA5) << "the area is untouched";
      continue;
    }
    // The code up to the patch word, its far jump aimed at the copy's epilogue, then no-ops.
    std::vector<u8> want(paging_toggle_trampoline, paging_toggle_trampoline + code_bytes);
    const u32 target = 0x1D + u32(area);
    std::memcpy(want.data() + 0x60, &target, 4);
    EXPECT_EQ(std::vector<u8>(low, low + code_bytes), want);
    // The padding runs to the end of the code page: 0x1000 - 0x66 = 0xF9A no-ops.
    EXPECT_EQ(std::vector<u8>(low + code_bytes, low + page), std::vector<u8>(page - code_bytes, 0x90));
    EXPECT_EQ(low[page], 0xA5) << "the table page is built at switch time";
    // Only the code page becomes read-only and executable.
    ASSERT_FALSE(m.calls.empty());
    // Read-only is asked for first and the no-execute bit cleared last, so the page is not made
    // executable while it is still writable.
    EXPECT_EQ(m.calls[0], (fake_efi::attribute_call{true, area, page, efi::memory_ro}));
    if (!efi::failed(r.attribute_status)) {
      EXPECT_EQ(m.calls.back(), (fake_efi::attribute_call{false, area, page, efi::memory_xp}));
    }
  }
}

TEST_F(PagingSwitch, Switch) {
  // high_pml4 lies above 0xFFFFFFFF, the most the 32-bit switch code can load into CR3, so this
  // table has to be copied down.
  constexpr u64 pml4 = 0x5000, low_pml4 = 0x6000, high_pml4 = 0x123456000;
  // Both encryption bits lie inside phys_addr_mask and must be removed through mem_encrypt_mask.
  // Bit 63 lies outside it and goes with the other flag bits.
  constexpr u64 cbit47 = 1ull << 47, cbit51 = 1ull << 51, nx = 1ull << 63;
  struct row {
    const char* what;
    bool five_now, no5lvl, prepared;
    u64 encrypt_mask, cr3, root_entry0;
    bool switched;
    u64 new_top;
    u64 want_top_entry0;  // of the area's second page, when it is the new top
  };
  // Going up, CR3 0x5018 loses its low bits to give 0x5000, and the new entry is 0x5000 | 0x67 =
  // 0x5067. Going down, entry 0x6063 gives the table address 0x6000, which is used in place.
  const row rows[] = {
      {"4 levels, LA57 wanted: up, the second page holding one entry over the old top", false,
       false, true, 0, pml4 | 0x18, 0, true, area + page, pml4 | 0x67},
      {"up with the encryption bit in CR3: the entry names the table's address alone", false,
       false, true, cbit47, pml4 | cbit47, 0, true, area + page, pml4 | 0x67},
      {"5 levels, no5lvl, the 4-level table below 4 GiB: used where it is", true, true, true, 0,
       pml4, low_pml4 | 0x63, true, low_pml4, 0},
      {"down, the 4-level table above 4 GiB: copied into the second page", true, true, true, 0,
       pml4, high_pml4 | 0x63 | nx, true, area + page, 0},
      {"down with the encryption bit in the entry: the low table is still used in place", true,
       true, true, cbit51, pml4 | cbit51, low_pml4 | cbit51 | 0x63, true, low_pml4, 0},
      {"5 levels wanted and present: nothing", true, false, true, 0, pml4, low_pml4 | 0x63,
       false, 0, 0},
      {"4 levels wanted and present: nothing", false, true, true, 0, pml4, 0, false, 0, 0},
      {"no copy (mixed mode, no LA57): the firmware's depth stays", false, false, false, 0, pml4,
       0, false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    u8* area_bytes = fake::phys_add(area, 2 * page);
    std::memset(area_bytes, 0xA5, 2 * page);
    auto* top = reinterpret_cast<u64*>(fake::phys_add(pml4, page));
    top[0] = r.root_entry0;
    // A switch down has to follow entry 0; an address taken from this entry would match no row.
    top[1] = 0x9999;
    fake::phys_add(low_pml4, page);
    u8* high = fake::phys_add(high_pml4, page);
    // The 256 values in each 256-byte stretch all differ, so a copy shifted by a few bytes fails
    // the comparison.
    for (u64 i = 0; i < page; ++i) high[i] = u8(i * 7 + 3);

    // Set directly, without running the setup, so the code page keeps its fill and a stray write
    // to it shows.
    stub_trampoline = r.prepared ? area : 0;
    stub_opt_no5lvl = r.no5lvl;
    mem_encrypt_mask = r.encrypt_mask;
    auto& regs = fake::system_regs();
    regs.cr4 = r.five_now ? la57 : 0;
    regs.cr3 = r.cr3;
    // State at the moment the switch code is called. Looking only after the return could not show
    // that interrupts were masked and the table loaded beforehand.
    struct seen {
      bool interrupts_enabled;
      int gdt_loads;
      u16 gdt_limit;
      u64 gdt[3];
      std::vector<std::string> events;
    } at_toggle{};
    regs.on_toggle = [&](u64, u64) {
      at_toggle.interrupts_enabled = regs.interrupts_enabled;
      at_toggle.gdt_loads = regs.gdt_loads;
      at_toggle.gdt_limit = regs.gdt_limit;
      // The table is read through the base address that was loaded, so a wrong base fails as well
      // as wrong contents.
      std::memcpy(at_toggle.gdt, reinterpret_cast<const void*>(regs.gdt_base), sizeof at_toggle.gdt);
      for (const auto& e : regs.events) at_toggle.events.push_back(e.first);
    };

    apply_paging_level_switch();

    // When the depth is already right, or no copy exists, the call must have no side effect:
    // interrupts stay on and the firmware's descriptor table stays loaded.
    if (!r.switched) {
      EXPECT_TRUE(regs.toggles.empty());
      EXPECT_TRUE(regs.interrupts_enabled);
      EXPECT_EQ(regs.gdt_loads, 0);
      EXPECT_EQ(area_bytes[page], 0xA5);
      continue;
    }
    ASSERT_EQ(regs.toggles.size(), 1u);
    EXPECT_EQ(regs.toggles[0].first, area) << "the copy is called";
    EXPECT_EQ(regs.toggles[0].second, r.new_top);
    // Masked before the descriptor table changes, and for good: the firmware's interrupt
    // table is gone.
    EXPECT_FALSE(at_toggle.interrupts_enabled);
    // Checked again after the return, since nothing may turn interrupts back on before the kernel
    // runs.
    EXPECT_FALSE(regs.interrupts_enabled);
    EXPECT_EQ(at_toggle.events, (std::vector<std::string>{"cli", "gdt"}));
    // The limit is the table's last valid byte offset: 3 entries * 8 bytes - 1 = 23 = 0x17.
    EXPECT_EQ(at_toggle.gdt_limit, 0x17);
    EXPECT_EQ(at_toggle.gdt[0], 0u);
    EXPECT_EQ(at_toggle.gdt[1], 0x00CF9B000000FFFFull);
    EXPECT_EQ(at_toggle.gdt[2], 0x00AF9B000000FFFFull);

    const auto* second = reinterpret_cast<const u64*>(area_bytes + page);
    // The second page has three possible outcomes: untouched when the low table is used in place,
    // a new table with a single entry going up, or a full copy of the high table going down.
    if (r.new_top != area + page) {
      EXPECT_EQ(area_bytes[page], 0xA5) << "the second page is not touched";
    } else if (!r.five_now) {
      EXPECT_EQ(second[0], r.want_top_entry0);
      // The page was filled with 0xA5, so these zeros prove it was cleared; leftover bytes would
      // act as table entries.
      for (int i = 1; i < 512; ++i) ASSERT_EQ(second[i], 0u) << i;
    } else {
      EXPECT_EQ(std::memcmp(area_bytes + page, high, page), 0);
    }
    EXPECT_EQ(area_bytes[0], 0xA5) << "the code page is left alone";
  }
}

}  // namespace
