#include "image/placement/efi_tables.h"

#include <cstring>
#include <vector>

#include "image/placement/placement_test_support.h"
#include "image/runtime/boot_data.h"

namespace {

using placement_test::Fixture;

constexpr u64 system_table = 0x100000;
constexpr u64 config_table = 0x101000;
constexpr u64 loader_table = 0x102000;
constexpr u64 records = 0x103000;

constexpr config_table_guid guid_a = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
// The bytes of guid_a reversed, so the two already differ at the first byte.
constexpr config_table_guid guid_b = {{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};

template <typename T>
void put(u8* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

struct entry {
  config_table_guid guid;
  u64 table;
};

class EfiTables : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    st = fake::phys_add(system_table, 0x100);
    ct = fake::phys_add(config_table, 0x400);
    lt = fake::phys_add(loader_table, 0x400);
    rec = fake::phys_add(records, 0x400);
  }
  void firmware(u32 signature, u64 st_addr = system_table) {
    block->efi_system_info.fw_signature = signature;
    block->efi_system_info.system_table_lo = u32(st_addr);
    block->efi_system_info.system_table_hi = u32(st_addr >> 32);
  }
  // The system table and its configuration entries in the layout of the firmware's width.
  void tables64(u8* at, u64 at_addr, const std::vector<entry>& entries) {
    put<u64>(st + 0x68, 0xFFFFFFFF00000000ull | entries.size());  // only the low half counts
    put<u64>(st + 0x70, at_addr);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(at + 24 * i, entries[i].guid.bytes, 16);
      put<u64>(at + 24 * i + 16, entries[i].table);
    }
  }
  void tables32(const std::vector<entry>& entries) {
    put<u32>(st + 0x40, u32(entries.size()));
    put<u32>(st + 0x44, u32(config_table));
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(ct + 20 * i, entries[i].guid.bytes, 16);
      put<u32>(ct + 20 * i + 16, u32(entries[i].table));
    }
  }
  // A chain of records at `records`, 0x40 apart; each {type, payload length, u64 at 16}.
  struct record_row {
    u32 type;
    u32 payload_len;
    u64 at16;
  };
  void chain(const std::vector<record_row>& rows_in, bool cyclic = false) {
    for (size_t i = 0; i < rows_in.size(); ++i) {
      u8* r = rec + 0x40 * i;
      u64 next = i + 1 < rows_in.size() ? records + 0x40 * (i + 1) : cyclic ? records : 0;
      put<u64>(r, next);
      put<u32>(r + 8, rows_in[i].type);
      put<u32>(r + 12, rows_in[i].payload_len);
      put<u64>(r + 16 + 16, rows_in[i].at16);
    }
    block->header.boot_data_head = records;
  }
  u64 lookup(config_table_guid g) {
    u64 table = 0;
    u32 count = 0;
    if (firmware_config_tables(block, &table, &count)) return ~0ull;
    return vendor_table_by_guid(block, table, count, g);
  }
  u8 *st, *ct, *lt, *rec;
};

TEST_F(EfiTables, Kinds) {
  EXPECT_EQ(firmware_kind(block), firmware_none);
  firmware(efi_signature_64);
  EXPECT_EQ(firmware_kind(block), firmware_efi64);
  firmware(efi_signature_32);
  EXPECT_EQ(firmware_kind(block), firmware_efi32);
  firmware(0x34364C46);
  EXPECT_EQ(firmware_kind(block), firmware_none);
  // An address above 4 GiB fills both halves: 0x1234 in the high one and 0x56789000 in the low
  // one.
  firmware(0x34364C46, 0x123456789000);
  EXPECT_EQ(firmware_system_table(block), 0x123456789000u);  // no signature test
}

TEST_F(EfiTables, Refusals) {
  u64 table;
  u32 count;
  EXPECT_EQ(firmware_config_tables(block, &table, &count), -22);  // no EFI at all
  // Without a signature the search returns before touching the table, even though the count claims
  // one entry.
  EXPECT_EQ(vendor_table_by_guid(block, config_table, 1, guid_a), 0u);
  // Each refusal is isolated: here the signature is good and the address is 0, next only one out
  // pointer is null, and last the address is good but the signature is unknown.
  firmware(efi_signature_64, 0);
  EXPECT_EQ(firmware_config_tables(block, &table, &count), -22);
  firmware(efi_signature_64);
  EXPECT_EQ(firmware_config_tables(block, nullptr, &count), -22);
  EXPECT_EQ(firmware_config_tables(block, &table, nullptr), -22);
  firmware(0x12345678);
  EXPECT_EQ(firmware_config_tables(block, &table, &count), -22);
}

TEST_F(EfiTables, SixtyFourBitFirmware) {
  firmware(efi_signature_64);
  tables64(ct, config_table, {{guid_b, 0xB0}, {guid_a, 0xA1}, {guid_a, 0xA2}});
  EXPECT_EQ(lookup(guid_a), 0xA1u);  // the first of two wins
  EXPECT_EQ(lookup(guid_b), 0xB0u);
  EXPECT_EQ(lookup({{}}), 0u);
  // guid_b is the first entry, yet a count of 0 means that no entry is examined.
  EXPECT_EQ(vendor_table_by_guid(block, config_table, 0, guid_b), 0u);
}

TEST_F(EfiTables, ThirtyTwoBitFirmware) {
  firmware(efi_signature_32);
  // The top bit is set on purpose: a sign-extending read would return 0xFFFFFFFFFFFFFFF0.
  tables32({{guid_a, 0xFFFFFFF0}, {guid_b, 0x1234}});
  EXPECT_EQ(lookup(guid_a), 0xFFFFFFF0u);  // zero-extended
  EXPECT_EQ(lookup(guid_b), 0x1234u);
  // A loader's record is for 64-bit firmware only.
  chain({{bd_efi_tables, 24, loader_table}});
  EXPECT_EQ(lookup(guid_b), 0x1234u);
}

TEST_F(EfiTables, LoaderRecordOverridesTheSystemTable) {
  firmware(efi_signature_64);
  tables64(ct, config_table, {{guid_a, 0xA1}});
  // The same GUID leads to 0xC0FFEE through the loader's table and to 0xA1 through the system
  // table, so the result tells which table was searched. The loader's table has one entry because
  // the count of 1 still comes from the system table.
  std::memcpy(lt, guid_a.bytes, 16);
  put<u64>(lt + 16, 0xC0FFEE);
  struct row {
    const char* name;
    std::vector<record_row> records;
    u64 expected;
  } rows[] = {
      {"record after another type", {{bd_pci_rom, 8, 0}, {bd_efi_tables, 24, loader_table}}, 0xC0FFEE},
      {"zero address: system table", {{bd_efi_tables, 24, 0}}, 0xA1},
      {"only the first record counts", {{bd_efi_tables, 24, 0}, {bd_efi_tables, 24, loader_table}}, 0xA1},
      {"payload too short for the address", {{bd_efi_tables, 23, loader_table}}, 0xA1},
  };
  for (const auto& r : rows) {
    // Rows differ in chain length, so the records are cleared to keep one row's leftovers out of
    // the next.
    std::memset(rec, 0, 0x400);
    chain(r.records);
    EXPECT_EQ(lookup(guid_a), r.expected) << r.name;
  }
}

TEST_F(EfiTables, CyclicChainEndsWithAMessage) {
  firmware(efi_signature_64);
  tables64(ct, config_table, {{guid_a, 0xA1}});
  // Neither type is the one searched for, so the visitor never stops the walk and only its record
  // limit does. The lookup must still succeed through the system table.
  chain({{bd_pci_rom, 8, 0}, {bd_cc_blob, 4, 0}}, true);
  EXPECT_EQ(lookup(guid_a), 0xA1u);
  EXPECT_NE(warnings().find("Boot data chain does not end"), std::string::npos);
}

TEST(BootDataChain, WalksInOrderAndStops) {
  // There is no fixture here, so the test resets the fakes itself, before and after.
  fake::reset();
  u8* mem = fake::phys_add(0x5000, 0x100);
  // 0x5000 -> 0x5080 -> 0x5040 -> end.
  put<u64>(mem + 0x00, 0x5080);
  // The links run out of address order, which shows that the walk follows next pointers and not
  // memory layout.
  put<u64>(mem + 0x80, 0x5040);
  put<u64>(mem + 0x40, 0);
  std::vector<u64> seen;
  // Returning false asks for the next record; true ends the walk with the stopped result.
  auto all = [&](u64 a, const boot_data_record&) { seen.push_back(a); return false; };
  EXPECT_EQ(boot_data_for_each(u64(0x5000), all), boot_data_walk::ended);
  EXPECT_EQ(seen, (std::vector<u64>{0x5000, 0x5080, 0x5040}));
  seen.clear();
  EXPECT_EQ(boot_data_for_each(u64(0), all), boot_data_walk::ended);
  EXPECT_TRUE(seen.empty());
  auto second = [&](u64 a, const boot_data_record&) { return a == 0x5080; };
  EXPECT_EQ(boot_data_for_each(u64(0x5000), second), boot_data_walk::stopped);
  // A record pointing at itself.
  put<u64>(mem + 0x40, 0x5040);
  // The walk started at 0x5000 passes 0x5080 and then stays on 0x5040; the visitor is called
  // exactly boot_data_max_records times before the walk gives up.
  int visits = 0;
  auto count = [&](u64, const boot_data_record&) { ++visits; return false; };
  EXPECT_EQ(boot_data_for_each(u64(0x5000), count), boot_data_walk::too_long);
  EXPECT_EQ(visits, int(boot_data_max_records));
  fake::reset();
}

}  // namespace
