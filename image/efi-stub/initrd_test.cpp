/*
 * Runs fetch_initrd against fake firmware and checks the status, the installed table, the console
 * text, and the pages and pools left behind. The Initrd fixture builds the firmware in reset,
 * makes the call in fetch, and runs at both firmware widths. The fallback rules are a plain table
 * test that builds its own firmware, because each row names its width. The stub's options and log
 * threshold are globals that outlive a test, so they are set again before a run. Failures are
 * injected by scripting the answers of single firmware services or of the LoadFile2 provider.
 */
#include "image/efi-stub/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/efi-stub/log.h"
#include "image/efi-stub/options.h"
#include "image/efi-stub/stub_main.h"
#include "testing/fakes/fake_file_system.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_load_file2.h"
#include "testing/fakes/fake_tcg2.h"

namespace {

using fake_efi::service;
using fake_efi::width;
using answer = fake_efi::load_file2_fake::answer;

// A non-null marker that is compared but never dereferenced. It tells a table pointer that was
// left alone from one that was overwritten, even with null.
auto* const untouched = reinterpret_cast<initrd_location_table*>(0xC0FFEE);
// Console text as it appears after logging: the leading level bytes are gone and the "EFI stub: "
// prefix is there.
constexpr const char* by_provider =
    "EFI stub: Loaded initrd from ZEVOL_EFI_INITRD_MEDIA_GUID device path\n";
constexpr const char* by_files = "EFI stub: Loaded initrd from command line option\n";

// The i >> 8 term keeps 256-byte blocks from repeating: i * 13 alone gives the same byte at 0 and
// 256, with the term they differ by 1. Seeds 1 and 2 differ at every index (77 and 154 at index
// 0), so provider bytes cannot pass for file bytes.
std::vector<u8> pattern(u64 n, u8 seed) {
  std::vector<u8> v(n);
  for (u64 i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 13 + (i >> 8) + seed * 77);
  return v;
}

// What one fetch left behind; table is still `untouched` when the call wrote no pointer.
struct fetched {
  efi_status status;
  initrd_location_table* table;
  std::string console;
};

// f points at the firmware of the latest reset and is null before the first one, so a test calls
// reset before anything else.
struct Initrd : ::testing::TestWithParam<width> {
  fake_efi::firmware* f = nullptr;
  std::unique_ptr<fake_efi::load_file2_fake> provider;
  std::unique_ptr<fake_efi::file_system_fake> fs;

  // A firmware of `w` (the test's width by default); the image's device carries a file system
  // with the file "a.img", and a LoadFile2 provider of 10000 bytes exists unless told not to.
  void reset(bool with_provider, width w) {
    // Both fakes were built on the previous firmware, so they go before the next one is made.
    provider.reset();
    fs.reset();
    f = &fake_efi::make(w);
    // Messages show only below the threshold, so 7 lets the info messages of level 6 through.
    stub_log_threshold = 7;
    stub_opt_noinitrd = 0;
    stub_opt_nochunk = 0;
    const u64 device = f->new_handle();
    // The device handle follows three pointer-sized slots in the loaded image: 3 * 8 = 0x18 at 64
    // bits, 3 * 4 = 0x0C at 32 bits. The file system below is put on the same handle, which is how
    // the file way can reach it from the image.
    f->set_member(reinterpret_cast<u64>(f->loaded_image), 0x18, 0x0C, device);
    fs = std::make_unique<fake_efi::file_system_fake>(*f, device);
    fs->files[u"a.img"] = {.data = pattern(7000, 2)};
    if (with_provider) provider = std::make_unique<fake_efi::load_file2_fake>(*f, pattern(10000, 1));
  }
  void reset(bool with_provider = true) { reset(with_provider, GetParam()); }

  fetched fetch(bool with_image = true) {
    initrd_location_table* table = untouched;
    const u64 image = with_image ? reinterpret_cast<u64>(f->loaded_image) : 0;
    // The hard limit of ~0 is no limit at all, so an allocation fails here only when a test
    // scripts it.
    const efi_status s = fetch_initrd(image, 0x7FFFFFFF, ~0ull, &table);
    return {s, table, f->console_text()};
  }

  void* installed() const { return f->config_table(efi_guids::initrd_media); }

  // Page balance by start address: what was granted minus what was freed, with settled entries
  // dropped. Three pages granted and three freed leave nothing, while freeing only two leaves 1. A
  // free at an address that was never granted wraps below zero and stays in the map, so it shows
  // up as well.
  std::map<u64, u64> pages_kept() const {
    std::map<u64, u64> kept;
    // A request whose address still equals the one passed in was not granted and must not count.
    for (const auto& r : f->page_requests)
      if (r.address != r.given) kept[r.address] += r.pages;
    for (const auto& [address, pages] : f->freed_pages) kept[address] -= pages;
    std::erase_if(kept, [](const auto& e) { return e.second == 0; });
    return kept;
  }

  // Reads the memory straight through the table, so the table must be a real one and its pages
  // still allocated.
  std::vector<u8> bytes_of(const initrd_location_table* t) const {
    const auto* p = reinterpret_cast<const u8*>(t->initrd_start);
    return {p, p + t->initrd_length};
  }
};

TEST_P(Initrd, LoadFile2DeliversTheInitrd) {
  reset();
  const fetched r = fetch();
  ASSERT_EQ(r.status, efi::success) << r.console;
  ASSERT_NE(r.table, untouched);
  EXPECT_EQ(installed(), r.table);
  EXPECT_EQ(r.table->initrd_length, 10000u);
  EXPECT_TRUE(bytes_of(r.table) == provider->data);
  // No TPM is installed in this test, so the exact text also shows that no measurement is claimed.
  EXPECT_EQ(r.console, by_provider);
  // A size probe without a buffer, then the load into pages of exactly that size, each with
  // the unmatched rest of the path (its end node) and no boot policy.
  ASSERT_EQ(provider->calls.size(), 2u);
  EXPECT_EQ(provider->calls[0].size_in, 0u);
  EXPECT_EQ(provider->calls[0].buffer, 0u);
  EXPECT_EQ(provider->calls[1].size_in, 10000u);
  EXPECT_EQ(provider->calls[1].buffer, r.table->initrd_start);
  for (const auto& c : provider->calls) {
    if (GetParam() == width::w64) {
      // The end node of the stub's own device path: type 0x7F, subtype 0xFF, then the length 4
      // with its low byte first.
      const u8 end_node[4] = {0x7F, 0xFF, 4, 0};
      EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(c.file_path), end_node, 4), 0);
    }
    EXPECT_EQ(c.boot_policy, 0u);
  }
  // The path is located once and the remainder is reused for both calls.
  EXPECT_EQ(provider->calls[0].file_path, provider->calls[1].file_path);
  ASSERT_EQ(f->page_requests.size(), 1u);
  EXPECT_EQ(f->page_requests[0].memory_type, efi::loader_data);
  // The unlimited hard limit has to reach 32-bit firmware as the highest address it can name.
  EXPECT_EQ(f->page_requests[0].given, GetParam() == width::w32 ? 0xFFFFFFFFull : ~0ull);
  // 10000 bytes need three pages of 4096, and they stay allocated under the table's start address.
  EXPECT_EQ(pages_kept(), (std::map<u64, u64>{{r.table->initrd_start, 3}}));
  EXPECT_EQ(fs->volumes_opened, 0);  // the file way is never tried
}

// How the provider answers, and what is left: the table's length or no table, the pages, and
// the one measurement of what was delivered (none of an empty initrd).
TEST_P(Initrd, LoadFile2Answers) {
  // Zero is a real length here, that of an empty initrd, so "no table" needs a value of its own.
  constexpr u64 none = ~0ull;
  struct row {
    const char* what;
    std::vector<answer> answers;
    efi_status status;
    u64 length;      // of the installed table, or none
    u64 pages_kept;  // pages still allocated
    u64 loads;       // LoadFile calls; pages are asked for only before a second one
  } rows[] = {
      {"size probe answered with success and 0", {{efi::success, 0}}, efi::load_error, none, 0, 1},
      {"size probe answered with success and a size", {{efi::success, 10000}}, efi::load_error,
       none, 0, 1},
      {"size probe fails", {{efi::device_error, 0}}, efi::load_error, none, 0, 1},
      {"too small, then the load fails", {{efi::buffer_too_small, 10000}, {efi::device_error, 10000}},
       efi::load_error, none, 0, 2},
      // The pages keep the size they were allocated for, whatever the provider writes back.
      {"too small twice, the second time bigger",
       {{efi::buffer_too_small, 10000}, {efi::buffer_too_small, 50000}}, efi::load_error, none, 0,
       2},
      {"more delivered than announced", {{efi::buffer_too_small, 10000}, {efi::success, 20000, 10000}},
       efi::load_error, none, 0, 2},
      {"less delivered than announced", {{efi::buffer_too_small, 10000}, {efi::success, 6000, 6000}},
       efi::success, 6000, 3, 2},
      {"nothing delivered", {{efi::buffer_too_small, 10000}, {efi::success, 0}}, efi::success, 0, 3,
       2},
      // An empty initrd still gets a page: the firmware is never asked for none.
      {"an empty initrd", {{efi::buffer_too_small, 0}, {efi::success, 0}}, efi::success, 0, 1, 2},
  };
  for (const auto& r : rows) {
    reset();
    // Installed after reset, which makes a new firmware for each row; an earlier installation
    // would belong to the previous one.
    const fake_tcg2::tcg2& tpm = fake_tcg2::install(*f);
    provider->answers.assign(r.answers.begin(), r.answers.end());
    const fetched got = fetch();
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(provider->calls.size(), r.loads) << r.what;
    EXPECT_EQ(f->page_requests.size(), r.loads - 1) << r.what;
    // The count follows the announced size, not the delivered one: 6000 bytes would fit in two
    // pages, but the three taken for 10000 remain.
    u64 kept = 0;
    for (const auto& [address, pages] : pages_kept()) kept += pages;
    EXPECT_EQ(kept, r.pages_kept) << r.what;
    EXPECT_EQ(fs->volumes_opened, 0) << r.what;
    if (r.length == none) {
      EXPECT_EQ(got.table, untouched) << r.what;
      EXPECT_EQ(installed(), nullptr) << r.what;
      // Every failure past the located provider ends as load_error, whatever the provider
      // answered, so one text fits all these rows. It is the same at both widths, with the error
      // bit at the top of 64 bits.
      EXPECT_EQ(got.console, "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n") << r.what;
      EXPECT_TRUE(tpm.measured.empty()) << r.what;
    } else {
      ASSERT_EQ(installed(), got.table) << r.what;
      EXPECT_EQ(got.table->initrd_length, r.length) << r.what;
      // A short delivery is compared with the front of the provider's data, so the table must not
      // count bytes beyond it.
      EXPECT_TRUE(bytes_of(got.table) == std::vector<u8>(provider->data.begin(),
                                                         provider->data.begin() + r.length))
          << r.what;
      if (!r.length) {
        EXPECT_TRUE(tpm.measured.empty()) << r.what;
        EXPECT_EQ(got.console, by_provider) << r.what;
        continue;
      }
      // The delivered bytes, as the initrd's tagged event (PCR 9, "Zevol initrd").
      ASSERT_EQ(tpm.measured.size(), 1u) << r.what;
      EXPECT_EQ(tpm.measured[0].data, got.table->initrd_start) << r.what;
      EXPECT_EQ(tpm.measured[0].size, r.length) << r.what;
      // Makes the two reads below stay inside the event; the later one ends at 0x12 + 4 = 0x16.
      ASSERT_GE(tpm.measured[0].event.size(), 0x1Au) << r.what;
      u32 pcr, tag;
      // The event is packed and neither 0x0A nor 0x12 is a multiple of 4, hence the copies instead
      // of a cast.
      std::memcpy(&pcr, &tpm.measured[0].event[0x0A], 4);
      std::memcpy(&tag, &tpm.measured[0].event[0x12], 4);
      EXPECT_EQ(pcr, 9u) << r.what;
      EXPECT_EQ(tag, 0x8F3B22ECu) << r.what;
      EXPECT_EQ(got.console,
                std::string(by_provider) + "EFI stub: Measured initrd data into PCR 9\n")
          << r.what;
    }
  }
}

// After the pages were taken, a failure to publish gives back everything, whichever way the
// initrd came (the "initrd=" files exist only on 64-bit firmware).
TEST_P(Initrd, PublishingFailuresReleaseThePages) {
  struct row {
    const char* what;
    service failing;
    efi_status status;
    bool by_files;
  } rows[] = {
      {"no pool for the table", service::allocate_pool, efi::out_of_resources, false},
      {"the table cannot be installed", service::install_configuration_table, efi::invalid_parameter,
       false},
      {"files: no pool for the table", service::allocate_pool, efi::out_of_resources, true},
      {"files: the table cannot be installed", service::install_configuration_table,
       efi::invalid_parameter, true},
  };
  for (const auto& r : rows) {
    if (r.by_files && GetParam() == width::w32) continue;
    // Run twice per row with the same setup, so that the call count of the sound run holds for the
    // failing one.
    auto arrange = [&] {
      reset(!r.by_files);
      if (r.by_files) f->set_load_options_utf16(u"initrd=\\a.img");
    };
    // The table's call is the last of its service: a sound run counts the ones before it.
    arrange();
    ASSERT_EQ(fetch().status, efi::success) << r.what;
    const int before = f->calls[r.failing] - 1;
    arrange();
    // Lets the earlier calls through and fails just the last: if the sound run made three calls,
    // the script is pass, pass, status.
    f->scripted[r.failing].assign(before, fake_efi::pass);
    f->scripted[r.failing].push_back(r.status);
    // Taken after the setup, so pools the setup itself holds are not mistaken for a leak.
    const auto pools = f->live_pools;
    const fetched got = fetch();
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.table, untouched) << r.what;
    EXPECT_TRUE(pages_kept().empty()) << r.what;
    EXPECT_EQ(f->live_pools, pools) << r.what;
    EXPECT_EQ(installed(), nullptr) << r.what;
    EXPECT_NE(got.console.find("ERROR: Failed to load initrd: 0x"), std::string::npos) << r.what;
  }
}

// Both sources are on offer, a provider and a named file, so the silence can come only from the
// option.
TEST_P(Initrd, NoinitrdAsksNothing) {
  reset();
  f->set_load_options_utf16(u"initrd=a.img");
  stub_opt_noinitrd = 1;
  const fetched got = fetch();
  EXPECT_EQ(got.status, efi::success);
  EXPECT_EQ(got.table, untouched);
  // Locate calls are counted in two places, the firmware and the provider fake, and the sum is
  // zero only if both are.
  EXPECT_EQ(f->calls[service::locate_device_path] + provider->locate_calls, 0);
  EXPECT_TRUE(provider->calls.empty());
  EXPECT_EQ(fs->volumes_opened, 0);
  EXPECT_TRUE(f->page_requests.empty());
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(got.console, "");
}

// When the "initrd=" files are tried, and what a failure there means for the boot.
TEST(InitrdFallback, Rules) {
  struct row {
    const char* what;
    width w;
    bool provider;
    // An empty list scripts nothing and leaves the service to the fake.
    std::vector<efi_status> locate, handle, pages;  // scripted answers of those services
    bool image;
    std::u16string options;
    bool file_system;
    // Success without a table means the boot goes on with no initrd; an error status is what
    // fetch_initrd hands to its caller.
    efi_status status;
    bool loaded_a;        // the table names a.img's bytes; else no table
    std::string console;  // exactly
  } rows[] = {
      {"no provider: the file", width::w64, false, {}, {}, {}, true, u"initrd=\\a.img", true,
       efi::success, true, by_files},
      {"no provider, 32-bit firmware", width::w32, false, {}, {}, {}, true, u"initrd=\\a.img", true,
       efi::success, false, ""},
      {"no provider, no loaded image", width::w64, false, {}, {}, {}, false, u"initrd=\\a.img", true,
       efi::success, false, ""},
      {"no provider, no name", width::w64, false, {}, {}, {}, true, u"quiet", true, efi::success,
       false, ""},
      {"no provider, no file system", width::w64, false, {}, {}, {}, true, u"initrd=\\a.img", false,
       efi::success, false, "EFI stub: ERROR: Failed to handle fs_proto\n"},
      {"no provider, a missing file", width::w64, false, {}, {}, {}, true, u"initrd=\\missing.img",
       true, efi::not_found, false,
       "EFI stub: ERROR: Failed to open file: missing.img\n"
       "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n"},
      {"LocateDevicePath fails otherwise: final", width::w64, true, {efi::invalid_parameter}, {},
       {}, true, u"initrd=\\a.img", true, efi::invalid_parameter, false,
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000002\n"},
      {"HandleProtocol fails otherwise: final", width::w64, true, {}, {efi::unsupported}, {}, true,
       u"initrd=\\a.img", true, efi::unsupported, false,
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000003\n"},
      {"HandleProtocol finds no protocol: the file", width::w64, true, {}, {efi::not_found}, {},
       true, u"initrd=\\a.img", true, efi::success, true, by_files},
      {"no pages for the provider's data: the file", width::w64, true, {}, {}, {efi::not_found},
       true, u"initrd=\\a.img", true, efi::success, true, by_files},
      {"no pages otherwise: final", width::w64, true, {}, {}, {efi::out_of_resources}, true,
       u"initrd=\\a.img", true, efi::out_of_resources, false,
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\n"},
  };
  for (const auto& r : rows) {
    fake_efi::firmware& f = fake_efi::make(r.w);
    stub_log_threshold = 7;
    stub_opt_noinitrd = 0;
    const u64 device = f.new_handle();
    f.set_member(reinterpret_cast<u64>(f.loaded_image), 0x18, 0x0C, device);
    std::unique_ptr<fake_efi::file_system_fake> fs;
    if (r.file_system) {
      fs = std::make_unique<fake_efi::file_system_fake>(f, device);
      fs->files[u"a.img"] = {.data = pattern(7000, 2)};
    }
    std::unique_ptr<fake_efi::load_file2_fake> provider;
    if (r.provider) provider = std::make_unique<fake_efi::load_file2_fake>(f, pattern(10000, 1));
    f.set_load_options_utf16(r.options);
    f.scripted[service::locate_device_path].assign(r.locate.begin(), r.locate.end());
    f.scripted[service::handle_protocol].assign(r.handle.begin(), r.handle.end());
    // A single entry is used up by the first call. In the row without pages for the provider's
    // data, not_found meets the provider's allocation, and the later one for the file goes
    // through.
    f.scripted[service::allocate_pages].assign(r.pages.begin(), r.pages.end());

    initrd_location_table* table = untouched;
    const u64 image = r.image ? reinterpret_cast<u64>(f.loaded_image) : 0;
    // The provider's not_found is the one status that leads on to the files; other failures to
    // locate it or to get pages come back unchanged.
    EXPECT_EQ(fetch_initrd(image, 0x7FFFFFFF, ~0ull, &table), r.status) << r.what;
    EXPECT_EQ(f.console_text(), r.console) << r.what;
    if (r.loaded_a) {
      ASSERT_NE(table, untouched) << r.what;
      EXPECT_EQ(f.config_table(efi_guids::initrd_media), table) << r.what;
      const auto* p = reinterpret_cast<const u8*>(table->initrd_start);
      EXPECT_TRUE(std::vector<u8>(p, p + table->initrd_length) == fs->files[u"a.img"].data) << r.what;
    } else {
      EXPECT_EQ(table, untouched) << r.what;
      EXPECT_EQ(f.config_table(efi_guids::initrd_media), nullptr) << r.what;
    }
    if (fs) {
      // Checked in failing rows too, such as the missing file, where the volume was already
      // opened.
      EXPECT_EQ(fs->open_handles, 0) << r.what;
    }
  }
}

// A GUID that occurs twice in the configuration table: the first entry is the one.
TEST_P(Initrd, ConfigTableLookupTakesTheFirstOfTwins) {
  reset(false);
  // An entry is a 16-byte GUID and a pointer of the firmware's width: 16 + 4 = 20 or 16 + 8 = 24.
  const u64 stride = GetParam() == width::w32 ? 20 : 24;
  u8* entries = f->alloc(3 * stride, 8);
  const efi_guid guids[3] = {efi_guids::dxe_services, efi_guids::initrd_media, efi_guids::initrd_media};
  const u64 tables[3] = {0x1000, 0x2000, 0x3000};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(entries + i * stride, &guids[i], 16);
    f->put_uintn(reinterpret_cast<u64>(entries + i * stride + 16), tables[i]);
  }
  const u64 st = f->system_table_address();
  // The entry count and the table's address in the system table, each given by its 64-bit and then
  // its 32-bit offset.
  f->set_member(st, 0x68, 0x40, 3);
  f->set_member(st, 0x70, 0x44, reinterpret_cast<u64>(entries));
  // The lookup takes the GUID as two 64-bit halves in memory order.
  u64 key[2];
  std::memcpy(key, &efi_guids::initrd_media, 16);
  EXPECT_EQ(stub_config_table(key[0], key[1]), 0x2000u);
}

// Each TEST_P above runs once per width, and the suffix names the width in the test's name.
INSTANTIATE_TEST_SUITE_P(Widths, Initrd, ::testing::Values(width::w64, width::w32),
                         [](const auto& i) { return i.param == width::w64 ? "w64" : "w32"; });

}  // namespace
