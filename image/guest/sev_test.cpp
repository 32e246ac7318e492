/*
 * Runs the SEV set-up, the blob loading, the identity-map extras, the unhandled-features stop and
 * the page-state changes against a fake processor, hypervisor and physical memory. SevTest starts
 * as an SEV-ES guest without a blob; a test then alters the status MSR, the hypervisor's replies
 * or the blob and calls the real function. Results are read from the globals, the parameter block
 * and the requests that the fakes recorded. Tests that loop over full set-ups call SetUp() again
 * for each row, so that no state carries over.
 */
#include "image/guest/sev.h"

#include <gtest/gtest.h>

#include <cstring>

#include "image/arch/physmem.h"
#include "image/format/param_block.h"
#include "image/guest/cpuid_guest.h"
#include "image/guest/ghcb.h"
#include "image/guest/page_state.h"
#include "testing/fakes/fake_guest.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/guest_test_support.h"

namespace {

constexpr u64 block_addr = 0x8000, record_addr = 0x20000, blob_addr = 0x30000,
              page_addr = 0x40000;
// SEV, SEV-ES and SEV-SNP together, bits 0 to 2.
constexpr u64 status_snp = 0x7;

// A processor and hypervisor that say "SEV guest" in every way the set-up asks.
class SevTest : public guest_test {
 protected:
  boot_param_block* block = nullptr;
  cc_blob* blob = nullptr;
  cpuid_page* page = nullptr;
  // The maximum version is in bits 48-63, the minimum in bits 32-47 and the reply code in the low
  // 12 bits.
  u64 sev_info_reply = 0x0002000100000001ull;  // versions 1-2
  // Response code 0x081 with bit 12 set, the one feature bit that check_snp_prerequisites()
  // requires.
  u64 features_reply = 0x1081;

  void SetUp() override {
    guest_test::SetUp();
    block = reinterpret_cast<boot_param_block*>(fake::phys_add(block_addr, sizeof(boot_param_block)));
    fake::cpu().set_cpuid(0x80000000, {0x8000001F, 0, 0, 0});
    // As processors report it: bits 6-11 hold the physical-address reduction.
    fake::cpu().set_cpuid(0x8000001F, {0x1B, 5u << 6 | 51, 0, 0});
    fake::cpu().msrs[msr_sev_status] = 0x3;
    fake::hypervisor().msr_reply = [this](u64 req) -> u64 {
      if (req == 0x002) return sev_info_reply;
      if (req == 0x080) return features_reply;
      // Grants the GHCB page registration, which the unhandled-features stop causes through
      // ghcb_page_init() under SNP.
      if ((req & 0xFFF) == 0x012) return (req & ~0xFFFull) | 0x013;
      return 0;
    };
    // A nonzero leftover, so that a test can see the set-up clear it when there is no blob to
    // record.
    block->cc_blob_location = 0xDEAD;
  }

  // A blob record in the boot data chain pointing at a blob with a CPUID page of n entries.
  void add_blob(u32 entries, u32 payload_len = 4, u32 address = u32(blob_addr)) {
    auto* rec = reinterpret_cast<boot_data_record*>(fake::phys_add(record_addr, 64));
    rec->record_type = bd_cc_blob;
    rec->payload_len = payload_len;
    std::memcpy(rec->payload, &address, 4);
    block->header.boot_data_head = record_addr;
    blob = reinterpret_cast<cc_blob*>(fake::phys_add(blob_addr, sizeof(cc_blob)));
    blob->magic = cc_blob_magic;
    blob->cpuid_page_address = page_addr;
    blob->cpuid_page_length = 4096;
    page = reinterpret_cast<cpuid_page*>(fake::phys_add(page_addr, 4096));
    page->count = entries;
    // Leaves from 0x100 up avoid 0, 0x40000000 and 0x80000000, so these entries set no range
    // maximum.
    for (u32 i = 0; i < entries && i < 64; ++i) page->entries[i].eax_in = 0x100 + i;
  }
};

TEST_F(SevTest, NotAGuestChangesNothingButTheBlobLocation) {
  // In the first row the extended leaves end one short of the SEV leaf, so its SEV bit must not be
  // looked at; in the second the leaf exists but bit 1 is clear.
  for (auto [max_ext, sev_eax] : {std::pair<u32, u32>{0x8000001E, 0x1B}, {0x8000001F, 0x1}}) {
    fake::cpu().set_cpuid(0x80000000, {max_ext, 0, 0, 0});
    fake::cpu().set_cpuid(0x8000001F, {sev_eax, 51, 0, 0});
    block->cc_blob_location = 0xDEAD;
    sev_guest_setup(block);
    EXPECT_EQ(block->cc_blob_location, 0u);
    EXPECT_EQ(mem_encrypt_mask, 0u);
    EXPECT_EQ(sev_status_bits, 0u);
    EXPECT_EQ(query_sev_status(), 0u);
    EXPECT_TRUE(fake::cpu().msr_writes.empty());
  }
}

TEST_F(SevTest, SevWithoutEsNegotiatesNothing) {
  fake::cpu().msrs[msr_sev_status] = 0x1;
  sev_guest_setup(block);
  // Only the low six bits of EBX give the position: (5 << 6 | 51) & 0x3F = 51, whatever the
  // reduction above them holds.
  EXPECT_EQ(mem_encrypt_mask, 1ull << 51);
  EXPECT_EQ(ghcb_protocol_version, 0);
  // Negotiation belongs to SEV-ES, so with the SEV bit alone the hypervisor is never asked.
  EXPECT_TRUE(fake::hypervisor().msr_requests.empty());
  EXPECT_EQ(query_sev_status(), 0x1u);
}

TEST_F(SevTest, ABlobWithoutSnpInTheStatusIsFatal) {
  fake::cpu().msrs[msr_sev_status] = 0x1;
  add_blob(1);
  EXPECT_EQ(fatal_text_of([&] { sev_guest_setup(block); }),
            "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
}

struct version_case {
  u64 reply;
  u64 status;
  term result;
  // Checked after a termination too: the last row has already agreed on version 1 when the SNP
  // check refuses it.
  u16 version;
};

TEST_F(SevTest, ProtocolVersionNegotiation) {
  const version_case cases[] = {
      {0x0005000100000001ull, 0x3, no_termination, 2},      // 1-5 -> 2
      {0x0001000100000001ull, 0x3, no_termination, 1},      // only 1, SEV-ES
      {0x0005000200000001ull, 0x3, no_termination, 2},      // 2-5: a minimum of 2 is ours
      {0x0005000200000001ull, status_snp, no_termination, 2},
      {0x0005000300000001ull, 0x3, term{0, 1}, 0},          // 3-5
      {0x0001000200000001ull, 0x3, term{0, 1}, 0},          // minimum 2 above maximum 1
      {0x0000000000000001ull, 0x3, term{0, 1}, 0},          // maximum 0
      {0x0002000100000002ull, 0x3, term{0, 1}, 0},          // wrong reply code
      {0x0001000100000001ull, status_snp, term{0, 2}, 1},   // only 1 under SNP
  };
  for (const auto& c : cases) {
    // Resets the version as well, so a rejected range shows 0 and not the 2 of the row before.
    SetUp();
    sev_info_reply = c.reply;
    fake::cpu().msrs[msr_sev_status] = c.status;
    EXPECT_EQ(terminated_with([&] { sev_guest_setup(block); }), c.result) << std::hex << c.reply;
    EXPECT_EQ(ghcb_protocol_version, c.version) << std::hex << c.reply;
  }
}

TEST_F(SevTest, SnpWithABlobCopiesTheCpuidPage) {
  fake::cpu().msrs[msr_sev_status] = status_snp;
  add_blob(3);
  // The first value is the leaf and the fifth the EAX it returns, which for leaf 0 becomes the
  // standard maximum 0xD.
  page->entries[0] = {0, 0, 1, 0, 0xD, 0, 0, 0, 0};
  page->entries[1] = {0x80000000, 0, 1, 0, 0x80000021, 0, 0, 0, 0};
  page->entries[2] = {0x80000000, 0, 1, 0, 0x80000028, 0, 0, 0, 0};  // the last one wins
  sev_guest_setup(block);
  EXPECT_EQ(block->cc_blob_location, u32(blob_addr));
  EXPECT_EQ(cpuid_page_copy.count, 3u);
  EXPECT_EQ(cpuid_std_max, 0xDu);
  // No entry has leaf 0x40000000, so this maximum keeps its initial 0.
  EXPECT_EQ(cpuid_hyp_max, 0u);
  EXPECT_EQ(cpuid_ext_max, 0x80000028u);
  EXPECT_EQ(mem_encrypt_mask, 1ull << 51);
  EXPECT_EQ(ghcb_protocol_version, 2);
  // The VMPL0 check adjusts the permissions of one page, the GHCB page, exactly once.
  ASSERT_EQ(fake::hypervisor().rmpadjusts.size(), 1u);
  EXPECT_EQ(fake::hypervisor().rmpadjusts[0], u64(reinterpret_cast<usize>(&ghcb_page)));
}

// The two mismatches are not alike: a blob without SNP stops the guest, while SNP without a blob
// goes on and merely leaves the CPUID copy empty.
TEST_F(SevTest, SnpWithoutABlobIsAccepted) {
  fake::cpu().msrs[msr_sev_status] = status_snp;
  sev_guest_setup(block);
  EXPECT_EQ(block->cc_blob_location, 0u);
  EXPECT_EQ(cpuid_page_copy.count, 0u);
  EXPECT_EQ(mem_encrypt_mask, 1ull << 51);
}

TEST_F(SevTest, SnpPrerequisites) {
  fake::cpu().msrs[msr_sev_status] = status_snp;
  features_reply = 0x081;  // no SEV-SNP feature
  EXPECT_EQ(terminated_with([&] { sev_guest_setup(block); }), (term{0, 2}));
  SetUp();
  fake::cpu().msrs[msr_sev_status] = status_snp;
  // Bit 12 is set this time, but the low bits repeat the request code 0x080 where the response
  // code 0x081 is due.
  features_reply = 0x1080;
  EXPECT_EQ(terminated_with([&] { sev_guest_setup(block); }), (term{0, 2}));
  SetUp();
  fake::cpu().msrs[msr_sev_status] = status_snp;
  features_reply = 0x1081;
  // Any nonzero result counts as not running at VMPL0.
  fake::hypervisor().rmpadjust = [](u64, bool, u64) -> u32 { return 6; };
  EXPECT_EQ(terminated_with([&] { sev_guest_setup(block); }), (term{1, 3}));
}

TEST_F(SevTest, BlobValidation) {
  struct blob_case {
    const char* name;
    // Applied to a blob that is otherwise valid, so each row has a single deviation. 65 entries is
    // one more than the page may hold, and a length of 4095 is one byte short.
    void (*spoil)(cc_blob*, cpuid_page*);
    term result;
  } cases[] = {
      {"64_entries", [](cc_blob*, cpuid_page* p) { p->count = 64; }, no_termination},
      {"65_entries", [](cc_blob*, cpuid_page* p) { p->count = 65; }, term{1, 4}},
      {"no_entries", [](cc_blob*, cpuid_page* p) { p->count = 0; }, term{1, 4}},
      {"short_page", [](cc_blob* b, cpuid_page*) { b->cpuid_page_length = 4095; }, term{1, 4}},
      {"page_at_0", [](cc_blob* b, cpuid_page*) { b->cpuid_page_address = 0; }, term{1, 4}},
      {"bad_magic", [](cc_blob* b, cpuid_page*) { b->magic = 0x45444D42; }, term{0, 2}},
  };
  for (const auto& c : cases) {
    SetUp();
    fake::cpu().msrs[msr_sev_status] = status_snp;
    add_blob(1);
    c.spoil(blob, page);
    EXPECT_EQ(terminated_with([&] { load_cc_blob(block); }), c.result) << c.name;
  }
}

TEST_F(SevTest, TheFirstBlobRecordDecides) {
  add_blob(1, 4, 0);  // payload 0: no blob, although a blob exists at blob_addr
  auto* second = reinterpret_cast<boot_data_record*>(fake::phys_add(0x21000, 64));
  second->record_type = bd_cc_blob;
  second->payload_len = 4;
  u32 a = u32(blob_addr);
  std::memcpy(second->payload, &a, 4);
  reinterpret_cast<boot_data_record*>(fake::phys_add(0x22000, 16))->record_type = 0;
  block->header.boot_data_head = record_addr;
  // Chains the good record behind the empty one. A search that went on past the first blob record
  // would find it and return true.
  reinterpret_cast<boot_data_record*>(arch_phys_ptr(record_addr, 16))->next_addr = 0x21000;
  EXPECT_FALSE(load_cc_blob(block));
  EXPECT_FALSE(load_cc_blob(nullptr));
}

// The block's field holds 32 bits: a blob above 4 GiB still gives the image its CPUID page,
// but the kernel is told of no blob rather than of the memory its low half names (here the
// record's blob), and the boot identity maps map none.
TEST_F(SevTest, BlobThroughTheFirmwareTableBelowAndAbove4GiB) {
  constexpr u64 st = 0x100000, ct = 0x101000;
  struct blob_case {
    const char* name;
    u64 table_blob;
    u32 location;
  } cases[] = {
      {"below_4g", 0x50000, 0x50000},
      {"above_4g", 0x100000000ull | blob_addr, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    fake::cpu().msrs[msr_sev_status] = status_snp;
    add_blob(2);
    blob->cpuid_page_length = 0x2000;
    block->header.boot_data_head = 0;  // only the firmware's table names the blob
    // The copy keeps the same CPUID page address, so both rows load the same two entries and
    // differ only in where the blob lies.
    auto* listed = reinterpret_cast<cc_blob*>(fake::phys_add(c.table_blob, sizeof(cc_blob)));
    *listed = *blob;
    u8* stp = fake::phys_add(st, 0x100);
    u8* ctp = fake::phys_add(ct, 0x100);
    block->efi_system_info.fw_signature = efi_signature_64;
    block->efi_system_info.system_table_lo = u32(st);
    u64 one = 1;
    // A 64-bit EFI system table holds the number of configuration tables at 0x68 and their address
    // at 0x70. Each entry is a 16-byte GUID followed by an 8-byte pointer.
    std::memcpy(stp + 0x68, &one, 8);
    std::memcpy(stp + 0x70, &ct, 8);
    // The first three groups of a GUID are stored low byte first, the last two in written order.
    const u8 guid[16] = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                         0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
    std::memcpy(ctp, guid, 16);
    std::memcpy(ctp + 16, &c.table_blob, 8);

    sev_guest_setup(block);
    EXPECT_EQ(cpuid_page_copy.count, 2u) << c.name;
    EXPECT_EQ(block->cc_blob_location, c.location) << c.name;
    param_block_ptr = block;
    // The table address comes back unchanged from the read-back check, whether or not anything was
    // mapped.
    EXPECT_EQ(sev_ident_map_extras(0x9000), 0x9000u) << c.name;
    param_block_ptr = nullptr;
    if (c.location)
      EXPECT_EQ(mapped_ranges(), (std::vector<std::pair<u64, u64>>{
                                     {c.table_blob, c.table_blob + 40},
                                     {page_addr, page_addr + 0x2000}}))
          << c.name;
    else
      EXPECT_TRUE(mapped_ranges().empty()) << c.name;
  }
}

TEST_F(SevTest, ABlobRecordTooShortForAnAddressHoldsNone) {
  // The loader asks for 4 payload bytes. With only 2 there it gets no address, yet the record
  // still ends the search.
  add_blob(1, /*payload_len=*/2);
  EXPECT_FALSE(load_cc_blob(block));
  EXPECT_EQ(cpuid_page_copy.count, 0u);
}

TEST_F(SevTest, CpuidDenyingSevAfterTheBlobIsFatal) {
  fake::cpu().msrs[msr_sev_status] = status_snp;
  add_blob(1);
  page->entries[0] = {0x8000001F, 0, 1, 0, 0x1, 51, 0, 0, 0};  // no SEV bit in the page
  // As under SEV-ES, where CPUID traps and is answered from the copied page once there is one.
  fake::cpu().on_cpuid = [](u32 leaf, u32, cpuid_regs& r) {
    for (u32 i = 0; i < cpuid_page_copy.count; ++i)
      if (cpuid_page_copy.entries[i].eax_in == leaf) r.eax = cpuid_page_copy.entries[i].eax;
  };
  // The set-up asks CPUID twice. The first answer comes from the processor, as the copy is still
  // empty, and reports SEV; the second comes from the copied page, whose EAX of 0x1 lacks bit 1.
  EXPECT_EQ(fatal_text_of([&] { sev_guest_setup(block); }),
            "SEV-SNP support indicated by CC blob, but not CPUID.");
  EXPECT_EQ(mem_encrypt_mask, 0u);
}

TEST_F(SevTest, IdentMapExtrasMapTheBlobAndItsCpuidPageUnderSnp) {
  add_blob(1);
  blob->cpuid_page_length = 0x2000;
  block->cc_blob_location = u32(blob_addr);
  param_block_ptr = block;
  // SEV-ES without SNP: the recorded blob must be left alone.
  sev_status_bits = 0x3;
  EXPECT_EQ(sev_ident_map_extras(0x9000), 0x9000u);
  EXPECT_TRUE(mapped_ranges().empty());
  sev_status_bits = status_snp;
  EXPECT_EQ(sev_ident_map_extras(0x9000), 0x9000u);
  EXPECT_EQ(mapped_ranges(), (std::vector<std::pair<u64, u64>>{{blob_addr, blob_addr + 40},
                                                               {page_addr, page_addr + 0x2000}}));
  block->cc_blob_location = 0;  // no blob: nothing to map
  // The recorded ranges add up over calls, so they are emptied for the last check to see only its
  // own.
  mapped_ranges().clear();
  EXPECT_EQ(sev_ident_map_extras(0x9000), 0x9000u);
  EXPECT_TRUE(mapped_ranges().empty());
  param_block_ptr = nullptr;
}

TEST(SnpUnhandledFeatures, Rows) {
  EXPECT_EQ(snp_unhandled_features(0x7), 0u);
  EXPECT_EQ(snp_unhandled_features(0x3), 0u);
  // Bit 2 is SNP itself and handled, bit 3 is not: 0x0C & ~0x824307 = 0x08.
  EXPECT_EQ(snp_unhandled_features(0x0C), 0x08u);
  // The same bit 3 counts for nothing while the SNP bit is clear.
  EXPECT_EQ(snp_unhandled_features(0x8), 0u);
  EXPECT_EQ(snp_unhandled_features(0x7 | 0x824307 | (1ull << 40)), 1ull << 40);
}

TEST_F(SevTest, UnhandledFeaturesStopThroughTheGhcb) {
  // Bit 3 is outside the handled mask, so it alone must come back as the reported info.
  sev_status_bits = 0x7 | (1ull << 3);
  ghcb_protocol_version = 2;
  try {
    snp_unhandled_features_stop();
    FAIL() << "returned";
  } catch (const fake::guest_terminated& t) {
    EXPECT_TRUE(t.by_ghcb);
    EXPECT_EQ(t.set, 0u);
    EXPECT_EQ(t.code, 2u);
    EXPECT_EQ(t.info, 1ull << 3);
  }
  // Code 2 shifted left by four, with set 0 below it.
  EXPECT_EQ(ghcb_page.sw_exitinfo1, 0x20u);
  EXPECT_EQ(ghcb_page.protocol_version, 2);
  EXPECT_EQ(ghcb_page.usage, 0u);
  EXPECT_TRUE(ghcb_is_valid(&ghcb_page, GHCB_FIELD(sw_exitinfo2)));
}

TEST_F(SevTest, UnhandledFeaturesWithoutAUsableGhcb) {
  sev_status_bits = 0x7 | (1ull << 3);
  // Version 1 is turned away before the page is touched. With version 2 the page cannot be shared,
  // so ghcb_page_init() fails; both ways end in the same termination.
  ghcb_protocol_version = 1;
  EXPECT_EQ(terminated_with([] { snp_unhandled_features_stop(); }), (term{0, 2}));
  ghcb_protocol_version = 2;
  fail_page_attr("decrypt");
  EXPECT_EQ(terminated_with([] { snp_unhandled_features_stop(); }), (term{0, 2}));
  // With handled features only, the function returns and the guest goes on.
  sev_status_bits = 0x7;
  EXPECT_EQ(terminated_with([] { snp_unhandled_features_stop(); }), no_termination);
}

// Page-state changes.

class PageStateTest : public guest_test {
 protected:
  // Page alignment leaves the low 12 bits of addr() clear, so it can be compared directly with the
  // masked addresses in the requests.
  alignas(4096) static inline u8 page[4096];
  u64 addr() const { return u64(reinterpret_cast<usize>(page)); }
  void SetUp() override {
    guest_test::SetUp();
    sev_status_bits = status_snp;
    fake::hypervisor().msr_reply = [](u64 req) -> u64 {
      // Response code 0x015 with a zero upper half is what request_page_state() accepts as done.
      return (req & 0xFFF) == 0x014 ? 0x015 : 0;
    };
  }
};

TEST_F(PageStateTest, OnlyUnderSnp) {
  sev_status_bits = 0x3;
  snp_page_to_private(addr());
  snp_page_to_shared(addr());
  EXPECT_TRUE(fake::hypervisor().events.empty());
  EXPECT_TRUE(fake::cpu().msr_writes.empty());
}

TEST_F(PageStateTest, PrivateIsRequestedThenValidated) {
  // The offset 0x123 must be masked off, or it would disturb the request code in the low 12 bits.
  snp_page_to_private(addr() + 0x123);
  // The request by MSR ('m') comes before PVALIDATE ('p'); the change to shared expects the
  // reverse.
  EXPECT_EQ(fake::hypervisor().events, (std::vector<char>{'m', 'p'}));
  EXPECT_EQ(fake::hypervisor().msr_requests[0], addr() | 1ull << 52 | 0x014);
  EXPECT_EQ(fake::hypervisor().pvalidates[0], (fake::pvalidate_call{addr(), false, true}));
}

TEST_F(PageStateTest, SharedIsRescindedThenRequested) {
  // Stray bits at both ends: unmasked, the high ones would run into the operation number at bit 52
  // and the low ones into the request code.
  u64 wild = addr() | 0xFFF0000000000000ull | 0x7;
  snp_page_to_shared(wild);
  EXPECT_EQ(fake::hypervisor().events, (std::vector<char>{'p', 'm'}));
  EXPECT_EQ(fake::hypervisor().msr_requests[0], (addr() & 0x000FFFFFFFFFF000ull) | 2ull << 52 | 0x014);
  EXPECT_FALSE(fake::hypervisor().pvalidates[0].validate);
}

TEST_F(PageStateTest, Failures) {
  // PVALIDATE succeeds here but reports that nothing changed, which is fatal too, as the page was
  // already in the state asked for.
  fake::hypervisor().pvalidate = [](const fake::pvalidate_call&) { return std::pair<u32, bool>{0, true}; };
  EXPECT_EQ(terminated_with([&] { snp_page_to_private(addr()); }), (term{1, 2}));
  fake::hypervisor().pvalidate = [](const fake::pvalidate_call&) { return std::pair<u32, bool>{6, false}; };
  EXPECT_EQ(terminated_with([&] { snp_page_to_shared(addr()); }), (term{1, 2}));
  // Validation has to succeed again, because the change to shared validates first and would
  // otherwise never reach the bad reply.
  fake::hypervisor().pvalidate = nullptr;
  // The right response code, but a nonzero upper half reports an error; the reply after it has a
  // wrong code and no error.
  fake::hypervisor().msr_reply = [](u64) -> u64 { return 0x0000000100000015ull; };
  EXPECT_EQ(terminated_with([&] { snp_page_to_private(addr()); }), (term{1, 1}));
  fake::hypervisor().msr_reply = [](u64) -> u64 { return 0x16; };
  EXPECT_EQ(terminated_with([&] { snp_page_to_shared(addr()); }), (term{1, 1}));
}

}  // namespace
