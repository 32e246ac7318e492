/*
 * Checks the memory-map code against a fake firmware and hand-built maps. The parameterised tests
 * drive fetch_memory_map, leave_boot_services and exit_boot, script failures into single services,
 * and then read what the fake recorded: live pools, configuration tables, exit keys and calls made
 * after the first exit attempt. The plain tests hand descriptors straight to e820_type_of and
 * convert_to_e820 and inspect the resulting table and overflow record. The fake and the stub
 * options are global state, so both fixtures reset them before each test, and loops over failure
 * rows build a new fake per row.
 */
#include "image/efi-stub/memmap.h"

#include <gtest/gtest.h>

#include "testing/fakes/fake_hw.h"

#include <cstring>
#include <vector>

#include "image/efi-stub/options.h"
#include "testing/fakes/fake_firmware_widths.h"

// Stands outside the anonymous namespace so that argument-dependent lookup finds it when
// std::vector compares its elements.
bool operator==(const address_range_descriptor& a, const address_range_descriptor& b) {
  return a.base_addr == b.base_addr && a.length == b.length && a.type == b.type;
}

namespace {

using fake_efi::descriptor;
using fake_efi::service;

struct MemoryMap : ::testing::Test {
  void SetUp() override {
    fake_efi::make();
    // TypeTable sets this option to 1. Left set, it would turn specific-purpose memory into plain
    // RAM in later tests.
    stub_opt_nosoftreserve = 0;
    stub_opt_disable_pci_dma = 0;
    std::memset(&block, 0, sizeof block);
  }
  boot_param_block block;
};

// The map read from, and boot services left on, firmware of either width.
struct FirmwareMap : fake_efi::in_both_widths {
  void SetUp() override {
    in_both_widths::SetUp();
    fake_efi::make();
    stub_opt_nosoftreserve = 0;
    stub_opt_disable_pci_dma = 0;
    std::memset(&block, 0, sizeof block);
  }
  fake_efi::firmware& fw() { return fake_efi::fw(); }
  boot_param_block block;
};

// The map of n descriptors, none touching the next.
std::vector<efi_memory_descriptor> apart(size_t n) {
  std::vector<efi_memory_descriptor> m;
  // One page every 2 MiB: the first covers 0 to 0x1000, the second starts at 0x200000. Nothing can
  // merge, so n descriptors cost n E820 entries, which the capacity tests count on.
  for (size_t i = 0; i < n; ++i) m.push_back(descriptor(efi::conventional_memory, 0x200000 * i, 1));
  return m;
}

TEST_P(FirmwareMap, SnapshotIsInstalledWithRoomForEightMore) {
  fw().map = apart(3);
  memory_map_snapshot* m = nullptr;
  ASSERT_EQ(fetch_memory_map(&m, true), efi::success);
  EXPECT_EQ(fw().config_table(efi_guids::memmap_snapshot), m);
  // Three descriptors from the size probe plus eight spare make 11 * 48 = 528 bytes, of which the
  // read fills 144. The spare room lets a later, longer map go into the same buffer.
  EXPECT_EQ(m->capacity_bytes, 11u * 48);
  EXPECT_EQ(m->memory_map_size, 3u * 48);
  EXPECT_EQ(m->descriptor_size, 48u);
  EXPECT_EQ(m->map_key, fw().map_key);
}

// The size probe is expected to answer that the buffer is too small, so both success and any other
// error there become load_error. Failures of the pool and of the install are passed on unchanged.
TEST_P(FirmwareMap, FetchFailuresLeaveNothingBehind) {
  struct row {
    const char* what;
    service failing;
    efi_status status;
    efi_status want;
  };
  const row rows[] = {
      {"size probe answers success", service::get_memory_map, efi::success, efi::load_error},
      {"size probe fails", service::get_memory_map, efi::unsupported, efi::load_error},
      {"pool", service::allocate_pool, efi::out_of_resources, efi::out_of_resources},
      {"install", service::install_configuration_table, efi::out_of_resources, efi::out_of_resources},
  };
  for (const auto& r : rows) {
    fake_efi::make().map = apart(2);
    // Scripted statuses are used up one per call, so a single entry affects only the first call of
    // that service.
    fw().scripted[r.failing] = {r.status};
    memory_map_snapshot* m = nullptr;
    EXPECT_EQ(fetch_memory_map(&m, true), r.want) << r.what;
    EXPECT_TRUE(fw().live_pools.empty()) << r.what;
    EXPECT_TRUE(fw().config_tables.empty()) << r.what;
  }
  // The read itself fails after the install: the entry is removed before the pool is freed.
  fake_efi::make().map = apart(2);
  // The first entry lets the size probe through, and the second fails the actual read of the map.
  fw().scripted[service::get_memory_map] = {fake_efi::pass, efi::unsupported};
  memory_map_snapshot* m = nullptr;
  EXPECT_EQ(fetch_memory_map(&m, true), efi::unsupported);
  EXPECT_TRUE(fw().live_pools.empty());
  EXPECT_TRUE(fw().config_tables.empty());
}

TEST_P(FirmwareMap, DescriptorSizeBelowTheRecordIsRefused) {
  fw().map = apart(2);
  // snapshot_count divides by this size, so 0 has to be refused before the map is walked.
  fw().descriptor_size = 0;
  memory_map_snapshot* m = nullptr;
  EXPECT_EQ(fetch_memory_map(&m, false), efi::load_error);
  // Starts as true so that the check below proves exit_boot clears it even when it fails early.
  bool attempted = true;
  e820_overflow ov;
  EXPECT_EQ(exit_boot(fw().image_handle(), &block, &ov, &attempted), efi::load_error);
  EXPECT_FALSE(attempted);
  // One byte short of the 40-byte descriptor record, the largest size that must still be refused.
  fw().descriptor_size = 39;
  EXPECT_EQ(fetch_memory_map(&m, false), efi::load_error);
  EXPECT_TRUE(fw().live_pools.empty());
}

TEST_P(FirmwareMap, ExitRetriesOnceWithAFreshMapInTheSameBuffer) {
  fw().map = apart(4);
  fw().descriptor_version = 3;
  int reads = 0;
  fw().before_map_read = [&](fake_efi::firmware& f) {
    // The second read sees a map that changed after the first ExitBootServices.
    if (++reads == 2) {
      // The fifth descriptor fits because the buffer was sized for 4 + 8 = 12. No larger one could
      // be allocated here, as only GetMemoryMap may be used after the first exit attempt.
      f.map.push_back(descriptor(efi::loader_data, 0x10000000, 1));
      f.map_key++;
    }
  };
  fw().scripted[service::exit_boot_services] = {efi::invalid_parameter};
  bool attempted = false;
  e820_overflow ov;
  ASSERT_EQ(exit_boot(fw().image_handle(), &block, &ov, &attempted), efi::success);
  EXPECT_TRUE(attempted);
  ASSERT_EQ(fw().exit_boot_keys.size(), 2u);
  EXPECT_EQ(fw().exit_boot_keys[1], fw().map_key);
  // The repeated GetMemoryMap also falls after the first attempt but is not counted, being the one
  // service still permitted.
  EXPECT_EQ(fw().calls_after_exit, 1) << "only the second ExitBootServices after the first";
  EXPECT_EQ(block.efi_system_info.memory_map_size, 5u * 48) << "efi_system_info describes the new map";
  EXPECT_EQ(block.efi_system_info.fw_signature, is32() ? efi_signature_32 : efi_signature_64);
  EXPECT_EQ(block.efi_system_info.descriptor_version, 3u);
  EXPECT_EQ(u64{block.efi_system_info.system_table_hi} << 32 | block.efi_system_info.system_table_lo,
            fw().system_table_address());
}

// Only invalid_parameter, the answer to a stale map key, earns a second attempt, and only one. The
// attempted flag is true in both rows, since even a failed exit restricts what the caller may use.
TEST_P(FirmwareMap, ExitFailures) {
  struct row {
    const char* what;
    std::deque<efi_status> ebs;
    efi_status want;
    size_t attempts;
  };
  const row rows[] = {
      {"twice the stale key", {efi::invalid_parameter, efi::invalid_parameter}, efi::invalid_parameter, 2},
      {"another error once", {efi::unsupported}, efi::unsupported, 1},
  };
  for (const auto& r : rows) {
    fake_efi::make().map = apart(3);
    fw().scripted[service::exit_boot_services] = r.ebs;
    bool attempted = false;
    e820_overflow ov;
    EXPECT_EQ(exit_boot(fw().image_handle(), &block, &ov, &attempted), r.want) << r.what;
    EXPECT_TRUE(attempted);
    EXPECT_EQ(fw().exit_boot_keys.size(), r.attempts) << r.what;
    EXPECT_EQ(fw().calls_after_exit, static_cast<int>(r.attempts) - 1) << r.what;
  }
}

TEST_P(FirmwareMap, FailedCallbackUninstallsTheSnapshotBeforeFreeingIt) {
  fw().map = apart(3);
  exit_boot_context ctx{&block, &block.efi_system_info, false};
  // The fake aborts on freeing pool memory that a configuration table still names.
  const auto refuse = [](memory_map_snapshot*, void*) -> efi_status { return efi::out_of_resources; };
  EXPECT_EQ(leave_boot_services(fw().image_handle(), &ctx, refuse), efi::out_of_resources);
  EXPECT_TRUE(fw().config_tables.empty());
  EXPECT_TRUE(fw().live_pools.empty());
  // The callback refuses before ExitBootServices is called, which is why uninstalling and freeing
  // are still allowed.
  EXPECT_FALSE(ctx.exit_attempted);
}

TEST_P(FirmwareMap, OverflowRecordIsSizedFromTheProbe) {
  struct row {
    size_t descriptors;
    bool record;
    u64 size;
  };
  // The record covers the probed count plus eight, less the 128 table slots. 120 + 8 = 128 needs
  // none; 121 + 8 leaves one over, 16 + 20 = 36 bytes; 200 + 8 leaves 80 over, 1616 bytes.
  for (const row& r : {row{120, false, 0}, row{121, true, 36}, row{200, true, 16 + 20 * 80}}) {
    fake_efi::make().map = apart(r.descriptors);
    bool attempted;
    e820_overflow ov;
    ASSERT_EQ(exit_boot(fw().image_handle(), &block, &ov, &attempted), efi::success);
    EXPECT_EQ(ov.record != nullptr, r.record) << r.descriptors;
    EXPECT_EQ(ov.size, r.size) << r.descriptors;
  }
}

struct converted {
  std::vector<address_range_descriptor> table;
  std::vector<address_range_descriptor> overflow;
  bool ok;
};

// Runs one conversion on a zeroed block and copies the results out. The map and the record die on
// return, so the addresses left in the block may be compared afterwards but not followed.
converted convert(boot_param_block& block, std::vector<efi_memory_descriptor> map,
                  u64 overflow_slots = 0) {
  std::vector<u8> bytes(map.size() * 48);
  // Each 40-byte record sits in a 48-byte stride, so a conversion that stepped by the record size
  // would misread every descriptor after the first.
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(bytes.data() + 48 * i, &map[i], 40);
  std::memset(&block, 0, sizeof block);
  block.efi_system_info.descriptor_size = 48;
  block.efi_system_info.memory_map_size = static_cast<u32>(bytes.size());
  const u64 a = reinterpret_cast<u64>(bytes.data());
  block.efi_system_info.memory_map_lo = static_cast<u32>(a);
  block.efi_system_info.memory_map_hi = static_cast<u32>(a >> 32);
  std::vector<u8> record(16 + 20 * overflow_slots);
  // Zero slots means a null record, so only the table is available.
  e820_overflow ov{overflow_slots ? reinterpret_cast<boot_data_record*>(record.data()) : nullptr,
                   record.size()};
  converted c;
  c.ok = convert_to_e820(&block, ov);
  c.table.assign(block.e820_ranges, block.e820_ranges + block.e820_range_count);
  // The block started zeroed, so a non-zero head shows that the conversion linked the record.
  if (block.header.boot_data_head) {
    EXPECT_EQ(block.header.boot_data_head, reinterpret_cast<u64>(record.data()));
    const auto* r = reinterpret_cast<const boot_data_record*>(record.data());
    EXPECT_EQ(r->record_type, bd_e820_overflow);
    EXPECT_EQ(r->next_addr, 0u);
    const auto* e = reinterpret_cast<const address_range_descriptor*>(r->payload);
    c.overflow.assign(e, e + r->payload_len / 20);
  }
  EXPECT_EQ(block.mem_above_1m_kib, 0x8000u);
  return c;
}


TEST_F(MemoryMap, TypeTable) {
  // Indexed by EFI type. Loader and boot services memory (1 to 4) counts as RAM like conventional
  // memory (7), runtime services (5 and 6) stay reserved, and 15 yields no entry.
  const u32 want[16] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 0};
  for (u32 t = 0; t < 16; ++t) EXPECT_EQ(e820_type_of(t, 0), want[t]) << t;
  EXPECT_EQ(e820_type_of(7, efi::memory_sp), AddressRangeSpecificPurpose);
  // The specific-purpose attribute does not override the ACPI type.
  EXPECT_EQ(e820_type_of(9, efi::memory_sp), AddressRangeACPI);
  stub_opt_nosoftreserve = 1;
  EXPECT_EQ(e820_type_of(7, efi::memory_sp), AddressRangeMemory);
}

TEST_F(MemoryMap, NeighboursMerge) {
  const u64 p = 4096;
  // Entries join only when they touch and share a type. The first two become 0 to 0x20000; page 33
  // yields nothing but still leaves a gap, so pages 34 and 35 form an entry of their own.
  auto c = convert(block, {
                              descriptor(7, 0, 16),
                              descriptor(4, 16 * p, 16),             // boot data joins RAM
                              descriptor(7, 32 * p, 1, efi::memory_sp),  // specific purpose stays apart
                              descriptor(15, 33 * p, 1),             // no entry
                              descriptor(7, 34 * p, 1),              // does not touch: new entry
                              descriptor(7, 35 * p, 1),
                          });
  ASSERT_TRUE(c.ok);
  const std::vector<address_range_descriptor> want = {
      {0, 32 * p, 1}, {32 * p, p, AddressRangeSpecificPurpose}, {34 * p, 2 * p, 1}};
  EXPECT_EQ(c.table, want);
}

TEST_F(MemoryMap, OverflowRecordTakesWhatTheTableCannot) {
  // 130 entries: 128 in the table, 2 in the record, the last merging across the border.
  auto map = apart(130);
  map.push_back(descriptor(7, 0x200000 * 129 + 4096, 1));
  auto c = convert(block, map, 10);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.table.size(), 128u);
  ASSERT_EQ(c.overflow.size(), 2u);
  // Entry 130 already lies in the record when its neighbour arrives, so merging has to extend the
  // last entry written, wherever it is.
  EXPECT_EQ(c.overflow[1].length, 2u * 4096);

  // Merging keeps 130 descriptors within the table: the record stays unlinked.
  map = apart(128);
  // The table is full at this point, yet both extra pages extend its last entry to three pages and
  // need no new slot.
  map.push_back(descriptor(7, 0x200000 * 127 + 4096, 1));
  map.push_back(descriptor(7, 0x200000 * 127 + 8192, 1));
  c = convert(block, map, 10);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.table.size(), 128u);
  EXPECT_TRUE(c.overflow.empty());
  EXPECT_EQ(block.header.boot_data_head, 0u);
}

TEST_F(MemoryMap, OverflowRecordJoinsTheTailOfALoadersChain) {
  fake::physmem().passthrough = true;  // the records lie in host memory
  auto map = apart(130);
  std::vector<u8> bytes(map.size() * 48);
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(bytes.data() + 48 * i, &map[i], 40);
  boot_data_record loader[2] = {};
  for (bool cyclic : {false, true}) {
    std::memset(&block, 0, sizeof block);
    block.efi_system_info.descriptor_size = 48;
    block.efi_system_info.memory_map_size = static_cast<u32>(bytes.size());
    block.efi_system_info.memory_map_lo = static_cast<u32>(reinterpret_cast<u64>(bytes.data()));
    block.efi_system_info.memory_map_hi = static_cast<u32>(reinterpret_cast<u64>(bytes.data()) >> 32);
    // Rebuilt on each pass, because the first pass links loader[1] to a record that is freed at
    // the end of the loop body.
    loader[0] = {reinterpret_cast<u64>(&loader[1]), bd_pci_rom, 0};
    loader[1] = {cyclic ? reinterpret_cast<u64>(&loader[0]) : 0, bd_pci_rom, 0};
    block.header.boot_data_head = reinterpret_cast<u64>(&loader[0]);
    std::vector<u8> record(16 + 20 * 4);
    e820_overflow ov{reinterpret_cast<boot_data_record*>(record.data()), record.size()};
    // A chain that never ends: no tail to append to, and the conversion fails instead of hanging.
    EXPECT_EQ(convert_to_e820(&block, ov), !cyclic);
    if (!cyclic) {
      // The record goes after the loader's last one; overwriting the head would lose the loader's
      // records.
      EXPECT_EQ(loader[1].next_addr, reinterpret_cast<u64>(record.data()));
    }
  }
  fake::physmem().passthrough = false;
}

TEST_F(MemoryMap, MapThatNoLongerFitsIsReported) {
  // 131 entries exceed the table by three and the record holds two, so the conversion reports
  // failure.
  EXPECT_FALSE(convert(block, apart(131), 2).ok);
  EXPECT_TRUE(convert(block, apart(130), 2).ok) << "a record of exactly the room left";
  EXPECT_FALSE(convert(block, apart(129), 0).ok);
  EXPECT_TRUE(convert(block, apart(128), 0).ok);
}

KI_IN_BOTH_WIDTHS(FirmwareMap);

}  // namespace
