#include "image/efi-stub/stub_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "image/efi-stub/efifb_option.h"
#include "image/efi-stub/entries.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/options.h"
#include "image/efi-stub/paging_switch.h"
#include "testing/fakes/fake_firmware_widths.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_gop.h"
#include "testing/fakes/fake_load_file2.h"
#include "testing/fakes/fake_memory_protection.h"
#include "testing/fakes/fake_rng.h"
#include "testing/fakes/fake_unpack.h"

namespace {

using fake_efi::descriptor;
using fake_efi::service;

constexpr u64 mib = 1 << 20;
constexpr u64 footprint = 48 * mib;  // the fake kernel's sizes, in 2 MiB units
// Thrown by the halt hook, the only way out of halt_forever's endless loop.
struct halted {};

// At most one of the three flags is set; status belongs to exited and entry to entered.
struct outcome {
  bool exited = false, entered = false, halted = false;
  efi_status status = 0;
  u64 entry = 0;
};

// Values left by one boot would otherwise steer the next: a nokaslr, say, could stay in force.
void clear_stub_state() {
  stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_no5lvl = 0;
  stub_opt_nochunk = stub_opt_nosoftreserve = stub_opt_disable_pci_dma = 0;
  stub_log_threshold = 7;
  stub_loaded_image = 0;
  stub_dxe_services = 0;
  stub_memory_attribute = 0;
  stub_trampoline = 0;
  stub_memory_option = nullptr;
  efifb_request = {};
}

struct MainFlow : fake_efi::in_both_widths {
  void SetUp() override {
    in_both_widths::SetUp();
    fake::reset();
    fake::cpu().on_halt = [] { throw halted{}; };
    fake_unpack::reset();
    fake_boot_random_value = 0;
    clear_stub_state();
    auto& f = fake_efi::make();
    // One free region, 64 MiB to 512 MiB. With a 48 MiB kernel in 2 MiB steps the highest base is
    // 464 MiB, which makes (464 - 64) / 2 + 1 = 201 slots.
    f.map = {descriptor(efi::reserved_memory, 0, 16),
             descriptor(efi::conventional_memory, 64 * mib, 448 * mib / 4096)};
    block = std::make_unique<boot_param_block>();
    std::memset(block.get(), 0, sizeof *block);
  }
  fake_efi::firmware& fw() { return fake_efi::fw(); }

  void set_cmdline(const char* text) {
    // The block stores only the address, so the text lives in the fixture until the next call.
    line = text;
    const u64 a = reinterpret_cast<u64>(line.c_str());
    block->header.cmdline_addr_lo = static_cast<u32>(a);
    block->cmdline_addr_hi = static_cast<u32>(a >> 32);
  }

  // Runs an entry point to its end, whichever it is. An exception of another type passes through
  // and fails the test.
  template <typename F>
  outcome run(F&& f) {
    outcome o;
    try {
      f();
    } catch (const fake_efi::exited& e) {
      o.exited = true;
      o.status = e.status;
    } catch (const fake_efi::kernel_entered& k) {
      o.entered = true;
      o.entry = k.entry;
    } catch (const halted&) {
      o.halted = true;
    }
    return o;
  }
  outcome boot() {
    return run([&] { efi_stub_entry(fw().image_handle(), fw().system_table_address(), block.get()); });
  }
  // Takes the first request for a fixed address, which is how the kernel's slot is claimed; 0 when
  // the boot stopped before that.
  u64 kernel_base() const {
    for (const auto& r : fake_efi::fw().page_requests)
      if (r.kind == efi::allocate_address) return r.address;
    return 0;
  }

  std::unique_ptr<boot_param_block> block;
  std::string line;
};

TEST_P(MainFlow, SoundBootEntersTheKernel) {
  set_cmdline("root=/dev/null");
  fake_boot_random_value = 0x8000000080000000ull;
  const outcome o = boot();
  ASSERT_TRUE(o.entered) << fw().console_text();
  const u64 base = kernel_base();
  EXPECT_EQ(base % (2 * mib), 0u);
  EXPECT_GE(base, 64 * mib);
  EXPECT_LE(base + footprint, 512 * mib);
  EXPECT_NE(base, 64 * mib) << "a random slot, not the first";
  EXPECT_EQ(o.entry, base + 0x1000);
  EXPECT_EQ(fake_unpack::get().destination, base);
  EXPECT_EQ(fake_unpack::get().virt_addr, kernel_virtual_address(fake_boot_random_value, 0x2430000));
  EXPECT_TRUE(block->header.load_mode_flags & hdr::load_randomized);
  EXPECT_EQ(block->efi_system_info.fw_signature, is32() ? efi_signature_32 : efi_signature_64);
  EXPECT_EQ(block->e820_range_count, 2);
  EXPECT_EQ(block->e820_ranges[1].type, AddressRangeMemory);
  EXPECT_EQ(block->mem_above_1m_kib, 0x8000u);
  EXPECT_EQ(block->secure_boot_state, secure_boot::disabled) << "no SecureBoot variable";
  EXPECT_NE(fw().config_table(efi_guids::memmap_snapshot), nullptr);
  EXPECT_EQ(fw().calls_after_exit, 0);
  EXPECT_EQ(fw().console_text(), "");
}

TEST_P(MainFlow, NokaslrTakesTheLowestSlotAndTheLinkAddress) {
  set_cmdline("nokaslr");
  // Would give slot 200, at 464 MiB, if it were used.
  fake_boot_random_value = ~0ull;
  block->secure_boot_state = secure_boot::enabled;
  ASSERT_TRUE(boot().entered);
  // The lowest free address that fits; the stub's own minimum of 16 MiB lies below the first free
  // region.
  EXPECT_EQ(kernel_base(), 64 * mib);
  EXPECT_EQ(fake_unpack::get().virt_addr, 16 * mib);
  EXPECT_FALSE(block->header.load_mode_flags & hdr::load_randomized);
  EXPECT_EQ(block->secure_boot_state, secure_boot::enabled) << "a loader's answer is kept";
}

TEST_P(MainFlow, PhysicalRandomizationSwitchedOff) {
  struct row {
    const char* cmdline;
    u32 revision;
    const char16_t* vendor;
    bool low;         // placed in the first slot
    const char* says; // console text, at the default threshold
  };
  // In "xmem=1 mem=2G" the first "mem=" sits inside another word, so no option is found. quiet
  // hides the message but not its effect. The vendor rows show that both the old revision and the
  // full name are needed.
  const row rows[] = {
      {"quiet mem=2G", 0x20046, u"EDK II", true, ""},
      {"mem=2G", 0x20046, u"EDK II", true,
       "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\n"},
      {"xmem=1 mem=2G", 0x20046, u"EDK II", false, ""},
      {"a hugepages=1 memmap=2", 0x20046, u"EDK II", true,
       "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\n"},
      {"", 0x20000, u"American Megatrends", true, ""},  // its message is a debug one
      {"", 0x20001, u"American Megatrends", false, ""},
      {"", 0x20000, u"American", false, ""},
  };
  for (const auto& r : rows) {
    SetUp();
    set_cmdline(r.cmdline);
    // A low half of 0x80000000 leads to slot 100, so the first slot shows that the stub cleared
    // it.
    fake_boot_random_value = 0x1234567880000000ull;
    fw().set_revision(r.revision);
    // The vendor string in memory of its own exact size: reading past it would be caught.
    const size_t units = std::char_traits<char16_t>::length(r.vendor) + 1;
    u8* vendor = fw().alloc(2 * units, 2);
    std::memcpy(vendor, r.vendor, 2 * units);
    fw().set_vendor_pointer(vendor);
    ASSERT_TRUE(boot().entered) << r.cmdline;
    EXPECT_EQ(kernel_base() == 64 * mib, r.low) << r.cmdline << " " << r.revision;
    EXPECT_EQ(fw().console_text(), r.says) << r.cmdline;
    EXPECT_TRUE(block->header.load_mode_flags & hdr::load_randomized);
  }
}

// The firmware's 8 bytes are XORed into the placement seed: its high half picks the virtual
// address, its low half the physical slot (201 slots of 2 MiB from 64 MiB up).
TEST_P(MainFlow, FirmwareRandomBytesEnterThePlacementSeed) {
  struct row {
    bool generator;
    u64 firmware_bytes;
    const char* cmdline;
  };
  // 0xC0000000 changes the low half alone: 0x12345678 becomes 0xD2345678 and the slot moves from
  // 14 to 165, with the virtual address as before. 0x4000000000000000 changes the high half alone
  // and leaves slot 14.
  const row rows[] = {
      {false, 0, ""},
      {true, 0x00000000C0000000ull, ""},
      {true, 0x4000000000000000ull, ""},
      {true, 0x9E3779B97F4A7C15ull, ""},
      {true, 0x9E3779B97F4A7C15ull, "nokaslr"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.firmware_bytes) + " " + r.cmdline);
    SetUp();
    set_cmdline(r.cmdline);
    fake_boot_random_value = 0x0123456712345678ull;
    std::shared_ptr<fake_efi::fake_rng> rng;
    if (r.generator) {
      rng = fake_efi::install_rng(fw());
      rng->answer = [&](const fake_efi::rng_call& c) {
        std::memcpy(c.buffer, &r.firmware_bytes, 8);
        return efi::success;
      };
    }
    ASSERT_TRUE(boot().entered) << fw().console_text();
    const bool random = std::string(r.cmdline) != "nokaslr";
    // nokaslr skips both sources, and a seed of 0 gives slot 0 in the formula below.
    const u64 seed = random ? r.firmware_bytes ^ fake_boot_random_value : 0;
    EXPECT_EQ(fake_unpack::get().virt_addr,
              random ? kernel_virtual_address(seed, 0x2430000) : 16 * mib);
    EXPECT_EQ(kernel_base(), 64 * mib + ((201 * (seed & 0xFFFFFFFF)) >> 32) * 2 * mib);
    if (rng) {
      // Only the placement asks for 8 bytes, of the default algorithm; the seed table asks
      // 32 of its own.
      std::vector<u64> sizes;
      for (const auto& c : rng->calls) sizes.push_back(c.size);
      const std::vector<u64> asked = random ? std::vector<u64>{8, 32} : std::vector<u64>{32};
      EXPECT_EQ(sizes, asked);
      // The placement's request comes before the seed table's. With nokaslr the first call is the
      // seed table's own, which starts with the raw algorithm.
      EXPECT_EQ(rng->calls[0].algorithm,
                random ? fake_efi::rng_algorithm::default_one : fake_efi::rng_algorithm::raw);
    }
  }
}

TEST_P(MainFlow, VirtualPlacementSpansTheKernelArea) {
  EXPECT_EQ(kernel_virtual_address(0x00000000FFFFFFFFull, 0x2430000), 16 * mib);
  // 0x3DA00000 + 0x2430000 is 0x3FE30000; the next 2 MiB step would end at 0x40030000, past 1 GiB.
  EXPECT_EQ(kernel_virtual_address(~0ull, 0x2430000), 0x3DA00000u);
  // 0x2EAF5D8 is the larger size; adding 0x1FFFFF gives 0x30AF5D7, and clearing the low 21 bits
  // gives 0x3000000.
  EXPECT_EQ(kernel_footprint(0x2430000, 0x2EAF5D8), 48 * mib);
  // No room to randomize: the link address, never an address past the kernel area.
  EXPECT_EQ(kernel_virtual_address(~0ull, 0x3F000000), 16 * mib);
  EXPECT_EQ(kernel_virtual_address(~0ull, 0x3F000001), 16 * mib);
  // Without the size check the subtraction would wrap: the area's size minus ~0 is that size plus
  // 1, so such a kernel would be spread over the whole area.
  EXPECT_EQ(kernel_virtual_address(~0ull, ~0ull), 16 * mib);
}

TEST_P(MainFlow, FailureRows) {
  const std::string common = "EFI stub: ERROR: efi_stub_entry() failed!\n";
  struct row {
    const char* what;
    std::function<void(MainFlow&)> arrange;
    efi_status status;
    std::string console;
  };
  // Each row breaks one step and lets the ones before it pass. The first prints nothing, as the
  // console hangs off the table it spoils; the others print the step's own message and then the
  // common one. 16 pages are 64 KiB, far less than the 48 MiB the kernel needs.
  const row rows[] = {
      {"system table signature", [](MainFlow& t) { std::memset(t.fw().system_table, 0, 8); },
       efi::invalid_parameter, ""},
      {"options copy", [](MainFlow& t) {
         // Gives the parser a text to copy; the copy is the first pool allocation of the boot, so
         // the scripted refusal hits it.
         t.set_cmdline("quiet");
         t.fw().scripted[service::allocate_pool] = {efi::out_of_resources};
       },
       efi::out_of_resources, "EFI stub: ERROR: Failed to parse options\n" + common},
      {"no memory for the kernel", [](MainFlow& t) { t.fw().map = {descriptor(7, 64 * mib, 16)}; },
       efi::not_found, "EFI stub: ERROR: Failed to decompress kernel\n" + common},
      {"unpacking", [](MainFlow&) { fake_unpack::get().fail_with = "invalid header"; },
       efi::load_error,
       "EFI stub: WARNING: Decompression failed: invalid header\n"
       "EFI stub: ERROR: Failed to decompress kernel\n" + common},
      {"kernel not made executable", [](MainFlow& t) {
         // A protocol that is present but refuses stops the boot; without one, as in the sound
         // boot, the step passes.
         fake_efi::add_memory_attribute(t.fw()).set_status = {efi::access_denied};
       },
       efi::access_denied,
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n"
       "EFI stub: ERROR: Failed to decompress kernel\n" + common},
      {"map probe before exit", [](MainFlow& t) {
         // Options copy and random allocation pass; the size probe of exit_boot fails.
         t.fw().scripted[service::get_memory_map] = {fake_efi::pass, fake_efi::pass, efi::unsupported};
       },
       efi::unsupported, "EFI stub: ERROR: exit_boot() failed!\n" + common},
  };
  for (const auto& r : rows) {
    SetUp();
    r.arrange(*this);
    const outcome o = boot();
    EXPECT_TRUE(o.exited) << r.what;
    EXPECT_EQ(o.status, r.status) << r.what;
    EXPECT_EQ(fw().console_text(), r.console) << r.what;
  }
}

// A processor with LA57 whose firmware has no low memory to spare: 64-bit firmware fails the
// boot with the paging set-up's message; 32-bit firmware never asks for the area.
TEST_P(MainFlow, PagingSwitchAreaRefused) {
  // CPUID leaf 7 reports LA57 in bit 16 of ECX; leaf 0 has to announce leaf 7 as available first.
  fake::cpu().set_cpuid(0, {7, 0, 0, 0});
  fake::cpu().set_cpuid(7, {0, 0, 1u << 16, 0});
  if (is32()) {
    ASSERT_TRUE(boot().entered) << fw().console_text();
    for (const auto& r : fw().page_requests) EXPECT_NE(r.memory_type, efi::loader_data);
    return;
  }
  // The paging area is the first page request of a boot, ahead of the kernel's.
  fw().scripted[service::allocate_pages] = {efi::out_of_resources};
  const outcome o = boot();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, efi::out_of_resources);
  EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: efi_setup_5level_paging() failed!\n"
                                 "EFI stub: ERROR: efi_stub_entry() failed!\n");
}

TEST_P(MainFlow, FailedUnpackingReturnsTheKernelsPages) {
  fake_unpack::get().fail_with = "data corrupted";
  ASSERT_TRUE(boot().exited);
  ASSERT_EQ(fw().freed_pages.size(), 1u);
  // 48 MiB are 12288 pages, freed in one piece from the kernel's base.
  EXPECT_EQ(fw().freed_pages[0], (std::pair<u64, u64>{kernel_base(), footprint / 4096}));
}

TEST_P(MainFlow, AfterAFailedExitNothingButTheMapIsUsed) {
  // Refuses the first attempt and the retry. exit_attempted is then set, so the main flow halts
  // where it would otherwise print and exit.
  fw().scripted[service::exit_boot_services] = {efi::invalid_parameter, efi::invalid_parameter};
  const outcome o = boot();
  EXPECT_TRUE(o.halted);
  EXPECT_EQ(fw().calls_after_exit, 1) << "the retry's ExitBootServices only";
  EXPECT_EQ(fw().console_text(), "");
}

TEST_P(MainFlow, MapGrownPastItsSpareRoomHalts) {
  // exit_boot's probe sees 121 descriptors (an overflow record for 1 entry); the map then
  // grows by 9 before the snapshot is read, so 130 entries need 2.
  fw().map.clear();
  fw().map.push_back(descriptor(7, 64 * mib, 448 * mib / 4096));
  // Pages 8 KiB apart leave a gap after each, so neighbours cannot be joined into one entry.
  for (int i = 0; i < 120; ++i) fw().map.push_back(descriptor(0, 0x100000000ull + i * 8192, 1));
  int probes = 0;
  fw().before_size_probe = [&](fake_efi::firmware& f) {
    // The third probe belongs to the snapshot; growth at an earlier one would already be in the
    // count that sizes the overflow record.
    if (++probes == 3)
      for (int i = 0; i < 9; ++i) f.map.push_back(descriptor(0, 0x200000000ull + i * 8192, 1));
  };
  const outcome o = boot();
  // Boot services are gone when the entries turn out not to fit, hence a halt and no message.
  EXPECT_TRUE(o.halted);
  EXPECT_EQ(fw().console_text(), "");
}

TEST_P(MainFlow, DxeTableWithAWrongSignatureIsIgnored) {
  auto* table = reinterpret_cast<u64*>(fw().alloc(32, 8));
  table[0] = 0x1122334455667788ull;
  fw().add_config_table(efi_guids::dxe_services, table);
  ASSERT_TRUE(boot().entered);
  EXPECT_EQ(stub_dxe_services, 0u);
  EXPECT_EQ(fw().console_text(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\n");

  SetUp();
  // Long enough for the memory-space members, which stay empty: the kernel's range is then
  // left as it is.
  table = reinterpret_cast<u64*>(fw().alloc(0x80, 8));
  table[0] = efi::dxe_services_signature;
  fw().add_config_table(efi_guids::dxe_services, table);
  ASSERT_TRUE(boot().entered);
  EXPECT_EQ(stub_dxe_services, reinterpret_cast<u64>(table));
}

// Firmware may write the out-parameter of a LocateProtocol that fails: no service may take that
// for a protocol (here the memory-attribute one, and TCG2's measurements).
TEST_P(MainFlow, FailedMemoryAttributeLookupLeavesNoProtocol) {
  using fake_efi::arg;
  bool called = false;
  // Three function pointers, 8 or 4 bytes each, all noting a call. The record is usable on
  // purpose: if the stub took it, called would say so instead of a crash.
  const u64 record = fw().new_record(0x18, 0x0C);
  for (u16 i = 0; i < 3; ++i)
    fw().set_fn(record, u16(8 * i), u16(4 * i), {arg::p, arg::q, arg::q, arg::q},
                [&](const fake_efi::args&) {
                  called = true;
                  return efi::success;
                });
  // Answers each lookup the same way, storing the record through the third argument and still
  // reporting failure.
  fw().set_boot_service(0x140, 0xAC, {arg::p, arg::p, arg::p}, [&](const fake_efi::args& a) {
    fw().put_uintn(a[2], record);
    return efi::not_found;
  });
  ASSERT_TRUE(boot().entered);
  EXPECT_EQ(stub_memory_attribute, 0u);
  EXPECT_FALSE(called);
}

// A handover loader may leave its own display data: only what the display set-up finds counts.
TEST_P(MainFlow, DisplayInfoIsClearedEvenWhenALoaderFilledIt) {
  std::memset(&block->display, 0xAB, sizeof block->display);
  ASSERT_TRUE(boot().entered);
  const auto* d = reinterpret_cast<const u8*>(&block->display);
  EXPECT_EQ(std::count(d, d + sizeof block->display, 0), static_cast<long>(sizeof block->display));
}

// With a graphics device the set-up's description replaces a loader's data, bytes it does not
// write included, and the "video=efifb:" request of the command line is applied.
TEST_P(MainFlow, GraphicsOutputFillsTheDisplayInfo) {
  auto g = fake_efi::install_gop(
      fw(), {.modes = {{800, 600, 1}, {1024, 768, 0}}, .framebuffer_base = 0xC0000000});
  std::memset(&block->display, 0xAB, sizeof block->display);
  set_cmdline("video=efifb:mode=1");
  ASSERT_TRUE(boot().entered) << fw().console_text();
  // mode=1 is an index into the list above, the 1024x768 entry.
  EXPECT_EQ(g->set_mode_calls, std::vector<u32>{1});
  const display_info& d = block->display;
  EXPECT_EQ(d.display_type, display::type_efi_framebuffer);
  EXPECT_EQ(d.x_resolution, 1024);
  EXPECT_EQ(d.y_resolution, 768);
  EXPECT_EQ(d.phys_base_ptr_lo, 0xC0000000u);
  EXPECT_EQ(d.framebuffer_caps, display::caps_always);
  EXPECT_EQ(d.char_height, 0) << "a loader's byte survived";
  EXPECT_EQ(d.vbe_mode_attributes, 0) << "a loader's byte survived";
}

// The initrd reaches the block in both halves of its address and size; an empty one leaves a
// loader's fields as they were.
TEST_P(MainFlow, InitrdLocationInTheBlock) {
  using fake_efi::arg;
  struct row {
    const char* what;
    u64 base, length;  // where the firmware puts the initrd's pages, what the provider delivers
    bool recorded;
  };
  // 32-bit firmware hands out memory below 4 GiB only, and its sizes are 32 bits wide.
  const row rows[] = {
      {"above 4 GiB", is32() ? 0xE0000000ull : 0x740000000ull,
       is32() ? 0x0ABCD123ull : 0x100002345ull, true},
      {"empty", 0x30000000, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    block->header.initrd_addr_lo = 0x11111111;
    block->initrd_addr_hi = 0x22222222;
    block->header.initrd_size_lo = 0x33333333;
    block->initrd_size_hi = 0x44444444;
    // The initrd's pages lie where the row says; nothing reads them, so none are backed.
    u64 initrd_pages = 0;
    fw().set_boot_service(0x28, 0x20, {arg::n, arg::n, arg::n, arg::p},
                          [&](const fake_efi::args& a) -> efi_status {
                            if (a[0] == efi::allocate_address) return efi::success;  // the kernel
                            initrd_pages = a[2];
                            std::memcpy(a.ptr<u64>(3), &r.base, 8);
                            return efi::success;
                          });
    fake_efi::load_file2_fake provider(fw(), {});
    provider.answers = {{efi::buffer_too_small, r.length}, {efi::success, r.length}};
    ASSERT_TRUE(boot().entered) << fw().console_text();
    EXPECT_EQ(initrd_pages, r.length ? (r.length + 4095) / 4096 : 1);
    if (r.recorded) {
      EXPECT_EQ(block->header.initrd_addr_lo, static_cast<u32>(r.base));
      EXPECT_EQ(block->initrd_addr_hi, static_cast<u32>(r.base >> 32));
      EXPECT_EQ(block->header.initrd_size_lo, static_cast<u32>(r.length));
      EXPECT_EQ(block->initrd_size_hi, static_cast<u32>(r.length >> 32));
    } else {
      EXPECT_EQ(block->header.initrd_addr_lo, 0x11111111u);
      EXPECT_EQ(block->initrd_addr_hi, 0x22222222u);
      EXPECT_EQ(block->header.initrd_size_lo, 0x33333333u);
      EXPECT_EQ(block->initrd_size_hi, 0x44444444u);
    }
  }
}

// 32-bit firmware reaches only the first 4 GiB: the kernel's slot must lie there, whatever
// memory lies above.
TEST_P(MainFlow, KernelPlacedBelow4GiBOn32BitFirmware) {
  fw().map.push_back(descriptor(efi::conventional_memory, 0x100000000ull, 0x400000000ull / 4096));
  // All ones select the last slot within reach: 512 - 48 = 464 MiB under 32-bit firmware, one in
  // the upper 16 GiB otherwise.
  fake_boot_random_value = 0xFFFFFFFFFFFFFFFFull;
  ASSERT_TRUE(boot().entered) << fw().console_text();
  const u64 base = kernel_base();
  if (is32()) {
    EXPECT_LE(base + footprint, 0x100000000ull);
    EXPECT_EQ(base, 512 * mib - footprint) << "the last slot below 4 GiB";
  } else {
    EXPECT_GE(base, 0x100000000ull) << "the last slot of all";
  }
}

// The PE entry builds the block the main flow gets.
TEST_P(MainFlow, PeEntry) {
  fw().set_load_options_utf16(u"nokaslr probe");
  fake_efi_platform::zero_memory_clears = 0;
  const outcome o = run([&] { pe_image_entry(fw().image_handle(), fw().system_table_address()); });
  ASSERT_TRUE(o.entered) << fw().console_text();
  // In mixed mode the 32-bit entry's state lies in that memory already.
  EXPECT_EQ(fake_efi_platform::zero_memory_clears, is32() ? 0 : 1);
  EXPECT_EQ(stub_loaded_image, reinterpret_cast<u64>(fw().loaded_image));
  // Not the fixture's block: this entry allocates its own and publishes it here.
  const auto* b = param_block_ptr;
  EXPECT_EQ(b->header.loader_id, 0x21);
  EXPECT_EQ(b->header.root_readonly, 1);
  EXPECT_EQ(b->header.video_mode_request, 0xFFFF);
  EXPECT_EQ(b->header.initrd_limit, 0x7FFFFFFFu);
  EXPECT_EQ(b->header.header_magic, 0u);
  const char* cmdline =
      reinterpret_cast<const char*>(u64{b->cmdline_addr_hi} << 32 | b->header.cmdline_addr_lo);
  EXPECT_STREQ(cmdline, "nokaslr probe");
  EXPECT_EQ(kernel_base(), 64 * mib) << "the options were read";
}

TEST_P(MainFlow, PeEntryFailures) {
  struct row {
    const char* what;
    std::function<void(MainFlow&)> arrange;
    efi_status status;
    std::string console;
    // Only the last row fails after the block was allocated, so only there must its pages be given
    // back.
    bool block_freed;
  };
  const row rows[] = {
      {"signature", [](MainFlow& t) { std::memset(t.fw().system_table, 0, 8); },
       efi::invalid_parameter, "", false},
      {"loaded image", [](MainFlow& t) { t.fw().scripted[service::handle_protocol] = {efi::unsupported}; },
       efi::unsupported, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n", false},
      {"block", [](MainFlow& t) { t.fw().scripted[service::allocate_pages] = {efi::out_of_resources}; },
       efi::out_of_resources, "", false},
      {"command line", [](MainFlow& t) { t.fw().scripted[service::allocate_pool] = {efi::out_of_resources}; },
       efi::out_of_resources, "", true},
  };
  for (const auto& r : rows) {
    SetUp();
    r.arrange(*this);
    const outcome o = run([&] { pe_image_entry(fw().image_handle(), fw().system_table_address()); });
    EXPECT_TRUE(o.exited) << r.what;
    EXPECT_EQ(o.status, r.status) << r.what;
    EXPECT_EQ(fw().console_text(), r.console) << r.what;
    EXPECT_EQ(fw().freed_pages.size(), r.block_freed ? 1u : 0u) << r.what;
  }
}

TEST(FirmwareCallLayer, StatusWidths) {
  // The error flag moves from bit 31 to bit 63 and the code stays: 0x8000000E becomes
  // 0x800000000000000E. Without the flag, as with 4, the value passes unchanged.
  EXPECT_EQ(status_from32(0x8000000E), efi::not_found);
  EXPECT_EQ(status_from32(0x80000005), efi::buffer_too_small);
  EXPECT_EQ(status_from32(4), 4u);
  EXPECT_EQ(status_to32(efi::invalid_parameter), 0x80000002u);
  EXPECT_EQ(status_to32(efi::success), 0u);
}

KI_IN_BOTH_WIDTHS(MainFlow);

}  // namespace
