/*
 * Runs record_device_properties against fake firmware and checks what it leaves on the boot data
 * list of a parameter block. A case makes the firmware in one pointer width, sets the vendor text,
 * usually installs the fake properties protocol with a blob, and then makes the call. It judges
 * the result by the list head, the fake's log of reader calls, the console text and the pools
 * still allocated. The tests loop over both widths, because the member offsets differ between the
 * two layouts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/efi-stub/device_records.h"
#include "testing/fakes/fake_device_properties.h"
#include "testing/fakes/fake_firmware.h"
#include "testing/fakes/fake_hw.h"

namespace {

using fake_efi::width;
const width widths[] = {width::w64, width::w32};
const char* name(width w) { return w == width::w64 ? "64-bit" : "32-bit"; }

// The passthrough flag belongs to a shared fake, not to the fixture. It is set before each test
// and cleared after it, so tests outside this fixture do not inherit it.
class DeviceProperties : public ::testing::Test {
 protected:
  void SetUp() override { fake::physmem().passthrough = true; }
  void TearDown() override { fake::physmem().passthrough = false; }
};

// The vendor text in firmware memory of exactly its size, so a read past it is caught.
void set_vendor(fake_efi::firmware& f, const std::u16string& text) {
  // size() leaves out the terminator, so one unit is added and each unit takes two bytes: "Apple"
  // needs 2 * (5 + 1) = 12. c_str() supplies the final zero unit that the copy includes.
  const u64 bytes = 2 * (text.size() + 1);
  u8* v = f.alloc(bytes, 2);
  std::memcpy(v, text.c_str(), bytes);
  f.set_vendor_pointer(v);
}

// Bytes step by 13 from the seed and wrap at 256, so no value repeats within 256 bytes and a
// shifted copy shows up. blob(48, 3) begins 3, 16, 29, while blob(200, 9) begins 9, 22, 35.
std::vector<u8> blob(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 13);
  return v;
}

// Null stands both for an empty list and for a head that has a successor, so one check by the
// caller rules out a missing record and a surplus one.
const boot_data_record* only_record(const boot_param_block& b) {
  const auto* r = reinterpret_cast<const boot_data_record*>(b.header.boot_data_head);
  return r && !r->next_addr ? r : nullptr;
}

// The ASSERT macros return from this helper only, and the calling test goes on. The length is
// asserted before the bytes are compared, which keeps memcmp within the payload.
void expect_blob(const boot_param_block& b, const std::vector<u8>& want, const std::string& what) {
  const boot_data_record* r = only_record(b);
  ASSERT_NE(r, nullptr) << what;
  EXPECT_EQ(r->record_type, 5u) << what;
  ASSERT_EQ(r->payload_len, want.size()) << what;
  EXPECT_EQ(std::memcmp(r->payload, want.data(), want.size()), 0) << what;
}

TEST_F(DeviceProperties, OnlyTheVendorWhoseTextIsExactlyApple) {
  struct row {
    std::u16string vendor;
    bool recorded;
  };
  const std::vector<row> rows = {
      {u"Apple", true},
      {u"Apple Inc.", false},  // begins alike; its sixth unit is no terminator
      {u"Appl", false},
      {u"apple", false},
      {u"EDK II", false},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      set_vendor(f, r.vendor);
      auto& p = fake_props::install(f);
      p.blob = blob(40, 1);
      boot_param_block block = {};
      record_device_properties(&block);
      const std::string what = std::string(r.vendor.begin(), r.vendor.end()) + ", " + name(w);
      if (r.recorded)
        expect_blob(block, p.blob, what);
      else
        EXPECT_EQ(block.header.boot_data_head, 0u) << what;
      // For any other vendor the reader must not be called at all, not even for the size.
      EXPECT_EQ(p.calls.empty(), !r.recorded) << what;
    }
  }
  // The protocol and its blob are present here, so only the null vendor pointer can account for an
  // empty list.
  auto& f = fake_efi::make();
  f.set_vendor_pointer(nullptr);
  fake_props::install(f).blob = blob(40, 1);
  boot_param_block block = {};
  record_device_properties(&block);
  EXPECT_EQ(block.header.boot_data_head, 0u) << "no vendor text";
}

// The reader's answers in call order (the first is the size query), and what reaches the
// kernel. Only a read the firmware reports as done, of a size that fits the buffer it was
// given, is linked; every other buffer is freed.
TEST_F(DeviceProperties, ReadRows) {
  using fake_props::answer;
  const efi_status too_small = efi::buffer_too_small, ok = efi::success, bad = efi::device_error;
  struct row {
    const char* what;
    std::vector<answer> answers;  // empty: the fake's own reader over a 64-byte blob
    u32 recorded_size;            // 0: nothing linked
    int reads;
  };
  // The read count includes the size query. "grown once" asks for the size (16), reads with 16 and
  // is told 24, then reads with 24: three calls. The blob that never stops growing is given up
  // after the query and eight reads, so its tenth answer is not used.
  const std::vector<row> rows = {
      {"the blob as the firmware holds it", {}, 64, 2},
      {"an empty blob", {{too_small, 0}}, 0, 1},
      {"grown once", {{too_small, 16}, {too_small, 24}, {ok, 24}}, 24, 3},
      {"grown and then shorter", {{too_small, 16}, {too_small, 24}, {ok, 20}}, 20, 3},
      {"a failed read whose size was raised past the buffer", {{too_small, 16}, {bad, 4096}}, 0, 2},
      {"a failed read within the buffer", {{too_small, 16}, {bad, 16}}, 0, 2},
      {"success claiming more than the buffer holds", {{too_small, 16}, {ok, 17}}, 0, 2},
      {"too small for a size that already fits", {{too_small, 16}, {too_small, 16}}, 0, 2},
      {"a blob that never stops growing",
       {{too_small, 1}, {too_small, 2}, {too_small, 3}, {too_small, 4}, {too_small, 5},
        {too_small, 6}, {too_small, 7}, {too_small, 8}, {too_small, 9}, {too_small, 10}},
       0, 9},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      set_vendor(f, u"Apple");
      auto& p = fake_props::install(f);
      p.blob = blob(64, 7);
      p.scripted = {r.answers.begin(), r.answers.end()};
      boot_param_block block = {};
      record_device_properties(&block);
      const std::string what = std::string(r.what) + ", " + name(w);
      EXPECT_EQ(static_cast<int>(p.calls.size()), r.reads) << what;
      if (!r.recorded_size) {
        EXPECT_EQ(block.header.boot_data_head, 0u) << what;
        EXPECT_TRUE(f.live_pools.empty()) << what;
        continue;
      }
      const boot_data_record* rec = only_record(block);
      ASSERT_NE(rec, nullptr) << what;
      EXPECT_EQ(rec->record_type, 5u) << what;
      EXPECT_EQ(rec->payload_len, r.recorded_size) << what;
      // The one pool left is the linked record itself; in "grown once" the buffer for the 16-byte
      // attempt must be gone by now.
      EXPECT_EQ(f.live_pools.size(), 1u) << what;
      // Each read offers the size the previous one asked for.
      for (size_t i = 1; i < p.calls.size(); ++i) {
        EXPECT_TRUE(p.calls[i].buffer_given) << what;
        // Call i is checked against answer i - 1: in "grown once", call 1 must offer 16 and call 2
        // must offer 24. With no script, the size is that of the 64-byte blob.
        const u32 asked = r.answers.empty() ? 64 : r.answers[i - 1].size;
        EXPECT_EQ(p.calls[i].size_in, asked) << what;
      }
    }
  }
}

TEST_F(DeviceProperties, ABlobThatGrowsBeforeTheReadIsReadAgainWhole) {
  for (width w : widths) {
    auto& f = fake_efi::make(w);
    set_vendor(f, u"Apple");
    auto& p = fake_props::install(f);
    p.blob = blob(48, 3);
    // The hook counts calls from 0, so the swap comes after the size query said 48 and before the
    // first real read. That read is too small for 200 bytes, which forces a third call.
    p.before_read = [](fake_props::protocol& q, int call) {
      if (call == 1) q.blob = blob(200, 9);
    };
    // A record already on the list must stay at the head, with the new one appended through its
    // next_addr.
    boot_data_record loader = {};
    boot_param_block block = {};
    block.header.boot_data_head = reinterpret_cast<u64>(&loader);
    record_device_properties(&block);
    ASSERT_EQ(p.calls.size(), 3u) << name(w);
    EXPECT_EQ(p.calls[2].size_in, 200u) << name(w);
    // After the loader's record.
    ASSERT_NE(loader.next_addr, 0u) << name(w);
    // A second block whose head is the loader's successor lets expect_blob check the new record,
    // and also that nothing follows it.
    boot_param_block after = {};
    after.header.boot_data_head = loader.next_addr;
    expect_blob(after, blob(200, 9), name(w));
    EXPECT_EQ(f.live_pools.size(), 1u) << name(w);
  }
}

TEST_F(DeviceProperties, ProtocolProblems) {
  struct row {
    const char* what;
    bool installed;
    u64 version;
    efi_status allocate;
    std::string console;
  };
  // A missing protocol is normal and prints nothing, while a wrong version or a failed allocation
  // prints one error line. All three leave the list empty.
  const std::vector<row> rows = {
      {"no protocol", false, 0x10000, fake_efi::pass, ""},
      {"another version", true, 0x20000, fake_efi::pass,
       "EFI stub: ERROR: Unsupported properties proto version\n"},
      {"no memory", true, 0x10000, efi::out_of_resources,
       "EFI stub: ERROR: Failed to allocate memory for 'properties'\n"},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      set_vendor(f, u"Apple");
      if (r.installed) fake_props::install(f, r.version).blob = blob(32, 5);
      f.scripted[fake_efi::service::allocate_pool] = {r.allocate};
      boot_param_block block = {};
      record_device_properties(&block);
      EXPECT_EQ(block.header.boot_data_head, 0u) << r.what << ", " << name(w);
      EXPECT_EQ(f.console_text(), r.console) << r.what << ", " << name(w);
      EXPECT_TRUE(f.live_pools.empty()) << r.what << ", " << name(w);
    }
  }
}

}  // namespace
