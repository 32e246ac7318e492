/*
 * Runs rng_fill_bytes and install_random_seed_table against a fake firmware, once with 64-bit and
 * once with 32-bit tables. The fixture plants an optional loader's table as a pool allocation, and
 * a hook copies a seed table's bytes at the moment it is freed, so a test can tell a wiped table
 * from one merely given back. The SeedTable rows script the generator, the allocation and the
 * installation, then compare status, console, installed bytes, freed bytes and the pools left
 * alive. A row starts with SetUp, and the loader's table has to be added after it, because SetUp
 * makes a new firmware.
 */
#include "image/efi-stub/rng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/efi-stub/log.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_rng.h"

namespace {

using fake_efi::rng_algorithm;
using fake_efi::service;
using fake_efi::width;

// The seed table's GUID, written out here.
constexpr efi_guid seed_guid = {0x1ce1e5bc, 0x7ceb, 0x42f2,
                                {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

constexpr const char* no_memory = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
constexpr const char* no_seed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n";
// Printed after the reason for the failure when a loader's table exists. Console text is compared
// whole, so the absent line end counts.
constexpr const char* retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

struct Rng : ::testing::TestWithParam<width> {
  void SetUp() override {
    fake_efi::make(GetParam());
    stub_log_threshold = 7;
    // What each freed pool held as it went back.
    fw().before_pool_free = [this](void* p) {
      const u8* b = static_cast<const u8*>(p);
      // The hook gets no size, so it is worked out from which table p is; another pool is recorded
      // as empty.
      const u64 n = p == prev ? 4 + prev_len : p == fresh ? fresh_size() : 0;
      freed[p].assign(b, b + n);
    };
  }
  fake_efi::firmware& fw() { return fake_efi::fw(); }

  // A loader's table of `len` seed bytes 0xC0, 0xC1, ...
  void previous_table(u32 len) {
    prev_len = len;
    // A pool allocation, since the stub frees a table it has merged.
    prev = fw().new_pool(4 + len);
    std::memcpy(prev, &len, 4);
    for (u32 i = 0; i < len; ++i) prev[4 + i] = static_cast<u8>(0xC0 + i);
    fw().add_config_table(seed_guid, prev);
  }
  // Length field, 32 new bytes and whatever is merged: 548 for a previous seed of 512 bytes, but
  // 36 for one of 513.
  u64 fresh_size() const { return 4 + 32 + (prev && prev_len <= 512 ? prev_len : 0); }
  const u8* installed() const { return static_cast<const u8*>(fake_efi::fw().config_table(seed_guid)); }

  u8* prev = nullptr;
  u32 prev_len = 0;
  void* fresh = nullptr;  // the stub's new table, once GetRNG has seen it
  std::map<void*, std::vector<u8>> freed;
};

TEST_P(Rng, FillBytesUsesTheDefaultAlgorithm) {
  auto rng = fake_efi::install_rng(fw());
  u64 seed = 0;
  ASSERT_EQ(rng_fill_bytes(8, &seed), efi::success);
  ASSERT_EQ(rng->calls.size(), 1u);
  EXPECT_EQ(rng->calls[0].algorithm, rng_algorithm::default_one);
  EXPECT_EQ(rng->calls[0].size, 8u);
  // The fake's bytes 1 to 8 in memory order, read as a little-endian number.
  EXPECT_EQ(seed, 0x0807060504030201ull);

  rng->answer = [](const fake_efi::rng_call&) { return efi::device_error; };
  EXPECT_EQ(rng_fill_bytes(8, &seed), efi::device_error);
}

TEST_P(Rng, FillBytesWithoutAGenerator) {
  u64 seed = 0x1234;
  EXPECT_EQ(rng_fill_bytes(8, &seed), efi::not_found);
  // efi_stub_entry ignores the status and relies on the value staying as it was.
  EXPECT_EQ(seed, 0x1234u);
}

TEST_P(Rng, SeedTable) {
  enum class kept { none, merged, ignored };
  struct row {
    const char* what;
    bool generator;
    int previous;  // seed_len of a loader's table, -1 for none
    std::vector<efi_status> answers;  // GetRNG, in call order
    efi_status alloc = fake_efi::pass, install = fake_efi::pass;
    // Expected:
    efi_status status;
    std::vector<rng_algorithm> asked;
    u32 installed_len;  // 0: the loader's table (or none) stays
    std::string console;
    bool previous_wiped_and_freed;
  };
  const auto raw = rng_algorithm::raw, dflt = rng_algorithm::default_one;
  const efi_status ok = efi::success;
  const row rows[] = {
      {"absent", false, -1, {}, fake_efi::pass, fake_efi::pass, efi::not_found, {}, 0, "", false},
      {"absent, a loader's table stays", false, 64, {}, fake_efi::pass, fake_efi::pass,
       efi::not_found, {}, 0, "", false},
      {"raw", true, -1, {ok}, fake_efi::pass, fake_efi::pass, ok, {raw}, 32, "", false},
      {"raw unsupported: the default", true, -1, {efi::unsupported, ok}, fake_efi::pass,
       fake_efi::pass, ok, {raw, dflt}, 32, "", false},
      {"both unsupported", true, -1, {efi::unsupported, efi::unsupported}, fake_efi::pass,
       fake_efi::pass, efi::unsupported, {raw, dflt}, 0, no_seed, false},
      {"device error: no retry", true, 100, {efi::device_error}, fake_efi::pass, fake_efi::pass,
       efi::device_error, {raw}, 0, std::string(no_seed) + retaining, false},
      {"512 merged", true, 512, {ok}, fake_efi::pass, fake_efi::pass, ok, {raw}, 544, "", true},
      {"513 ignored", true, 513, {ok}, fake_efi::pass, fake_efi::pass, ok, {raw}, 32, "", false},
      {"empty previous", true, 0, {ok}, fake_efi::pass, fake_efi::pass, ok, {raw}, 32, "", false},
      {"no pool", true, -1, {}, efi::out_of_resources, fake_efi::pass, efi::out_of_resources, {}, 0,
       no_memory, false},
      {"no pool, a loader's table", true, 600, {}, efi::out_of_resources, fake_efi::pass,
       efi::out_of_resources, {}, 0, std::string(no_memory) + retaining, false},
      {"installation fails", true, 16, {ok}, fake_efi::pass, efi::out_of_resources,
       efi::out_of_resources, {raw}, 0, std::string(no_seed) + retaining, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // GoogleTest calls SetUp once per test, not per row. It leaves the table fields alone, so they
    // are cleared here, or old addresses would be taken for this row's tables.
    SetUp();
    prev = nullptr;
    fresh = nullptr;
    freed.clear();
    std::shared_ptr<fake_efi::fake_rng> rng;
    if (r.generator) {
      rng = fake_efi::install_rng(fw());
      rng->answer = [this, call = size_t{0}, answers = r.answers](const fake_efi::rng_call& c) mutable {
        // The generator writes straight into the new table, 4 bytes in, which gives away the
        // table's address.
        fresh = c.buffer - 4;
        const efi_status s = call < answers.size() ? answers[call++] : efi::success;
        // Bytes are written even when the answer is an error, so that a table freed unwiped would
        // show up below.
        for (u64 i = 0; i < c.size; ++i) c.buffer[i] = static_cast<u8>(0x10 + i);
        return s;
      };
    }
    if (r.previous >= 0) previous_table(static_cast<u32>(r.previous));
    // Empty when there is no loader's table, as both ends are then null.
    std::vector<u8> prev_before(prev ? prev : nullptr, prev ? prev + 4 + prev_len : nullptr);
    fw().scripted[service::allocate_pool] = {r.alloc};
    fw().scripted[service::install_configuration_table] = {r.install};

    EXPECT_EQ(install_random_seed_table(), r.status);
    std::vector<rng_algorithm> asked;
    if (rng)
      for (const auto& c : rng->calls) {
        asked.push_back(c.algorithm);
        // Merging does not lower the request: 32 fresh bytes are wanted however many old ones
        // there are.
        EXPECT_EQ(c.size, 32u);
      }
    EXPECT_EQ(asked, r.asked);
    EXPECT_EQ(fw().console_text(), r.console);

    if (r.installed_len) {
      const u8* t = installed();
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t, fresh);
      u32 len;
      std::memcpy(&len, t, 4);
      EXPECT_EQ(len, r.installed_len);
      for (u32 i = 0; i < 32; ++i) EXPECT_EQ(t[4 + i], 0x10 + i) << i;  // fresh bytes first
      // The loader's bytes follow; the pattern wraps after 64 of them, from 0xFF to 0x00, hence
      // the cast.
      for (u32 i = 32; i < len; ++i) EXPECT_EQ(t[4 + i], static_cast<u8>(0xC0 + i - 32)) << i;
      EXPECT_TRUE(fw().live_pools.count(const_cast<u8*>(t)));
    } else {
      // Whatever was installed before is still what the kernel finds.
      EXPECT_EQ(installed(), prev);
    }
    if (fresh && !r.installed_len) {
      // A new table that was not installed went back wiped.
      ASSERT_TRUE(freed.count(fresh));
      // The length field must be zero here too, unlike in a merged loader's table.
      for (u8 b : freed[fresh]) EXPECT_EQ(b, 0);
    }
    if (prev) {
      if (r.previous_wiped_and_freed) {
        ASSERT_TRUE(freed.count(prev));
        const auto& b = freed[prev];
        u32 len;
        std::memcpy(&len, b.data(), 4);
        EXPECT_EQ(len, prev_len);  // the length field stays
        for (size_t i = 4; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
      } else {
        EXPECT_FALSE(freed.count(prev));
        EXPECT_TRUE(std::equal(prev_before.begin(), prev_before.end(), prev));
      }
    }
    // Nothing else of the stub's stays allocated.
    size_t expected_pools = (r.installed_len ? 1 : 0) + (prev && !r.previous_wiped_and_freed);
    // The row "512 merged" leaves 1 pool; "513 ignored" leaves 2, because the loader's table is
    // neither freed nor changed although the new one has replaced it.
    EXPECT_EQ(fw().live_pools.size(), expected_pools);
  }
}

INSTANTIATE_TEST_SUITE_P(BothWidths, Rng, ::testing::Values(width::w64, width::w32),
                         [](const auto& i) { return i.param == width::w64 ? "w64" : "w32"; });

}  // namespace
