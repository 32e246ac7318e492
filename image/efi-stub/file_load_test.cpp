/*
 * Checks load_files_from_options against a fake firmware and a fake file system, in a 64-bit and a
 * 32-bit round. FileLoad::reset builds the two fakes, add puts files on the volume, and load sets
 * the load options, makes the call and copies out the resulting block. The tests compare that copy
 * with the files' own bytes and read the fakes' records of opens, reads and page requests. Those
 * records pile up, so each table row calls reset before it adds files, scripts answers or sets
 * nochunk.
 */
#include "image/efi-stub/file_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/efi-stub/log.h"
#include "image/efi-stub/options.h"
#include "testing/fakes/fake_file_system.h"
#include "testing/fakes/fake_firmware.h"

namespace {

using fake_efi::fake_file;
using fake_efi::service;
using fake_efi::width;

constexpr u64 mib = 1 << 20;
// Starting value of both outputs. A failing call must leave it in place, and a 0 here could not be
// told from the 0 that EFI_NOT_READY writes.
constexpr u64 untouched = 0xC0FFEE;
// No terminating 0: the call takes a length in bytes, here 7 units of 2 bytes, the 14 that sizeof
// gives.
const u16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

// Bytes that differ from file to file and from offset to offset.
std::vector<u8> pattern(u64 n, u8 seed) {
  std::vector<u8> v(n);
  // In a byte, i * 31 repeats after 256 offsets; i >> 9 shifts the sequence by one every 512, and
  // the seed sets files apart.
  for (u64 i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 31 + (i >> 9) + seed * 101);
  return v;
}

struct result {
  efi_status status;
  u64 address = untouched, size = untouched;
  std::vector<u8> block;  // the bytes at address, when the call succeeded
};

// A fresh firmware of the test's width whose loaded image lies on a device with a file system.
struct FileLoad : ::testing::TestWithParam<width> {
  fake_efi::firmware* f = nullptr;
  std::unique_ptr<fake_efi::file_system_fake> fs;
  u64 device = 0;

  void SetUp() override { reset(); }
  // Table rows call this too, since SetUp runs once for a test and not for each of its rows.
  void reset(bool with_file_system = true) {
    // The old file system was built on the old firmware, so it goes before a new firmware is made.
    fs.reset();
    f = &fake_efi::make(GetParam());
    // These two are globals of the stub: without this, a value set in one row would carry over
    // into the next.
    stub_log_threshold = 7;
    stub_opt_nochunk = 0;
    device = f->new_handle();
    // DeviceHandle of the loaded image, at 0x18 in the 64-bit layout and 0x0C in the 32-bit one.
    // The loader gets to the volume through it.
    f->set_member(reinterpret_cast<u64>(f->loaded_image), 0x18, 0x0C, device);
    if (with_file_system) fs = std::make_unique<fake_efi::file_system_fake>(*f, device);
  }
  void add(const std::u16string& name, fake_file file) { fs->files[name] = std::move(file); }
  void add(const std::u16string& name, u64 size, u8 seed) { add(name, {.data = pattern(size, seed)}); }

  result load(const std::u16string& options, u64 soft = 0x7FFFFFFF, u64 hard = ~0ull,
              bool terminated = true) {
    f->set_load_options_utf16(options, terminated);
    result r;
    r.status = load_files_from_options(reinterpret_cast<u64>(f->loaded_image), initrd_option,
                                       sizeof initrd_option, soft, hard, &r.address, &r.size);
    // The address may be read only after success: after a failure it is still 0xC0FFEE, and with
    // EFI_NOT_READY it is 0.
    if (r.status == efi::success)
      r.block.assign(reinterpret_cast<const u8*>(r.address),
                     reinterpret_cast<const u8*>(r.address) + r.size);
    return r;
  }
  std::vector<u8> file(const std::u16string& name) const { return fs->files.at(name).data; }

  // Pages granted and not given back, per base address (a refused request keeps the limit it
  // was given, which no granted base equals).
  std::map<u64, u64> pages_kept() const {
    std::map<u64, u64> kept;
    for (const auto& r : f->page_requests)
      if (r.address != r.given) kept[r.address] += r.pages;
    // A block freed twice, or freed without a grant, goes below zero, wraps to a huge count and so
    // stays in the map, where the comparison catches it.
    for (const auto& [address, pages] : f->freed_pages) kept[address] -= pages;
    // Balanced blocks are dropped, so an empty map means that nothing leaked.
    std::erase_if(kept, [](const auto& e) { return e.second == 0; });
    return kept;
  }
};

std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds an EFI_LOAD_OPTION in 16-bit units with the command line as its optional data. Attributes
// is a 32-bit value and takes two units, 1 and 0, low half first.
std::u16string load_option_record(const std::u16string& optional) {
  // Attributes 1, FilePathListLength 28, "Boot", a 24-byte node, the end node, then the data.
  std::u16string r = {1, 0, 28};
  r += u"Boot";
  r += u'\0';
  // Type and subtype share the first unit. The length of 24 is 4 header bytes plus ten filler
  // units of 2 bytes; the 4-byte end node brings the list to the 28 given above.
  r += {0x0404, 24, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
  r += {0xFF7F, 4};
  return r + optional;
}

TEST_P(FileLoad, NamedFilesLaidEndToEnd) {
  // The name buffer has 256 units, one of them for the terminating 0, so 255 is the longest name
  // that is opened whole.
  const std::u16string n255(255, u'n');
  struct row {
    const char* what;
    std::u16string options;
    std::vector<std::u16string> files;  // in the order their bytes must follow
    // Names as Open received them, including files that add no bytes.
    std::vector<std::u16string> opened;
  } rows[] = {
      {"leading backslash and slash dropped, slash inside made a backslash",
       u"quiet initrd=\\first.img initrd=/boot/second.img", {u"first.img", u"boot\\second.img"},
       {u"first.img", u"boot\\second.img"}},
      {"a name run on to a preceding word", u"quietinitrd=a.img", {u"a.img"}, {u"a.img"}},
      {"a name of 255 units", u"initrd=" + n255 + u" x", {n255}, {n255}},
      {"a name of 300 units opened as its first 255", u"initrd=" + n255 + std::u16string(45, u'n'),
       {n255}, {n255}},
      {"names inside a whole load-option record", load_option_record(u"initrd=\\a.img"), {u"a.img"},
       {u"a.img"}},
      {"an empty file adds nothing between two others", u"initrd=a initrd=empty initrd=b",
       {u"a", u"b"}, {u"a", u"empty", u"b"}},
  };
  for (const auto& r : rows) {
    reset();
    u8 seed = 1;
    // Two files get 4111 and 5222 bytes. The first needs two pages and the total of 9333 needs
    // three, so the block must grow, and the second file starts in the middle of a page.
    for (const auto& name : r.files) add(name, 3000 + 1111 * seed, seed), ++seed;
    add(u"empty", {});
    const result got = load(r.options);
    std::vector<u8> want;
    for (const auto& name : r.files) want = want + file(name);
    EXPECT_EQ(got.status, efi::success) << r.what;
    EXPECT_EQ(got.size, want.size()) << r.what;
    EXPECT_TRUE(got.block == want) << r.what;
    EXPECT_EQ(fs->opened, r.opened) << r.what;
    // One opened volume serves all the names of a call.
    EXPECT_EQ(fs->volumes_opened, 1) << r.what;
    EXPECT_EQ(fs->open_handles, 0) << r.what;
    // Mode 1 is EFI_FILE_MODE_READ: the loader asks for no write access.
    EXPECT_EQ(fs->open_modes, std::vector<u64>(r.opened.size(), 1)) << r.what;
    EXPECT_EQ(fs->open_attributes, std::vector<u64>(r.opened.size(), 0)) << r.what;
    // One block holds the whole initrd; every replaced block went back.
    EXPECT_EQ(pages_kept(), (std::map<u64, u64>{{got.address, (got.size + 4095) / 4096}})) << r.what;
  }
}

TEST_P(FileLoad, NothingToLoadIsNotReady) {
  struct row {
    const char* what;
    std::u16string options;
    // The volume is opened only once a name has been found, so the two rows without a name expect
    // 0.
    int volumes;
    bool terminated = true;
  } rows[] = {
      {"no name", u"root=/dev/sda quiet", 0},
      // Without the terminating 0 unit, which would itself follow as an (empty) name.
      {"the option as the last thing", u"quiet initrd=", 0, false},
      {"only an empty file", u"initrd=empty", 1},
  };
  for (const auto& r : rows) {
    reset();
    add(u"empty", {});
    const result got = load(r.options, 0x7FFFFFFF, ~0ull, r.terminated);
    EXPECT_EQ(got.status, efi::not_ready) << r.what;
    // Unlike the failures tested below, EFI_NOT_READY does write the outputs, both as 0.
    EXPECT_EQ(got.address, 0u) << r.what;
    EXPECT_EQ(got.size, 0u) << r.what;
    EXPECT_TRUE(f->page_requests.empty()) << r.what;
    EXPECT_EQ(fs->volumes_opened, r.volumes) << r.what;
    EXPECT_EQ(fs->open_handles, 0) << r.what;
  }
}

// 4000 bytes take one page; 100 more need a second, so a two-page block takes the first
// file's bytes and the one-page block is released.
TEST_P(FileLoad, BlockGrowsWhenANewPageIsNeeded) {
  add(u"a", 4000, 1);
  add(u"b", 100, 2);
  add(u"c", 96, 3);  // fits the second page: no growth
  const result got = load(u"initrd=a initrd=b initrd=c");
  ASSERT_EQ(got.status, efi::success);
  EXPECT_TRUE(got.block == file(u"a") + file(u"b") + file(u"c"));
  // Three files but two requests: after c the total is 4196 bytes, still within two pages.
  ASSERT_EQ(f->page_requests.size(), 2u);
  EXPECT_EQ(f->page_requests[0].pages, 1u);
  EXPECT_EQ(f->page_requests[1].pages, 2u);
  EXPECT_EQ(f->freed_pages, (std::vector<std::pair<u64, u64>>{{f->page_requests[0].address, 1}}));
  EXPECT_EQ(got.address, f->page_requests[1].address);
}

TEST_P(FileLoad, ReadPieces) {
  struct row {
    const char* what;
    u64 size;
    bool nochunk;
    // The most bytes the fake hands over in one Read; 0 sets no cap.
    u64 read_limit;
    // Sizes asked for, not received. With 2500 bytes and a cap of 1000, each call asks for what is
    // left: 2500, then 1500, then 500.
    std::vector<u64> asked;
  } rows[] = {
      {"1 MiB pieces", 3 * mib, false, 0, {mib, mib, mib}},
      {"a last short piece", 2 * mib + 5, false, 0, {mib, mib, 5}},
      {"nochunk: one read", 3 * mib, true, 0, {3 * mib}},
      {"short reads go on from where they stopped", 2500, false, 1000, {2500, 1500, 500}},
  };
  for (const auto& r : rows) {
    reset();
    // Must follow reset, which clears the flag.
    stub_opt_nochunk = r.nochunk;
    add(u"big", {.data = pattern(r.size, 7), .read_limit = r.read_limit});
    const result got = load(u"initrd=big");
    EXPECT_EQ(got.status, efi::success) << r.what;
    EXPECT_TRUE(got.block == file(u"big")) << r.what;
    EXPECT_EQ(fs->read_sizes, r.asked) << r.what;
  }
}

// Whatever fails, the status is the failing step's, the outputs are not written, every file
// and the volume are closed and no page stays allocated.
TEST_P(FileLoad, FailuresReleaseEverything) {
  struct row {
    const char* what;
    std::u16string options;
    // Two rows use reported_size to overflow the arithmetic. 2^64 - 2001 added to the 5000 bytes
    // of "a" wraps to 2999, and 2^64 - 101 rounded up to pages by adding 4095 wraps to 3994, which
    // is no whole page. Both must end as out of resources and not as a small block.
    fake_file second;  // the file named "b"
    efi_status status;
    std::string message;
    // One answer for each request in turn. It takes two refusals to use up the soft and the hard
    // limit; an empty list lets the fake grant the pages.
    std::vector<efi_status> allocations = {};  // scripted AllocatePages answers
    bool file_system = true;
    std::vector<efi_status> open_volume = {};
  } rows[] = {
      {"the second name cannot be opened", u"initrd=a initrd=missing.img", {}, efi::not_found,
       "ERROR: Failed to open file: missing.img\n"},
      {"GetInfo fails", u"initrd=a initrd=b", {.get_info_status = efi::device_error},
       efi::device_error, "ERROR: Failed to get file info\n"},
      {"Read fails on its second piece", u"initrd=a initrd=b",
       {.data = pattern(2 * mib + 10, 3), .fail_read = 1}, efi::device_error,
       "ERROR: Failed to read file\n"},
      // FileSize promises more than the file holds: at its end Read succeeds with nothing.
      {"a read without progress", u"initrd=a initrd=b",
       {.data = pattern(3000, 3), .reported_size = 5000}, efi::load_error,
       "ERROR: Failed to read file\n"},
      {"a read reporting more than it was asked", u"initrd=a initrd=b",
       {.data = pattern(3000, 3), .over_report = true}, efi::load_error,
       "ERROR: Failed to read file\n"},
      {"no memory below either limit", u"initrd=a", {}, efi::out_of_resources,
       "ERROR: Failed to allocate memory for files\n",
       {efi::out_of_resources, efi::out_of_resources}},
      {"a total past the address space", u"initrd=a initrd=b",
       {.data = pattern(10, 3), .reported_size = ~0ull - 2000}, efi::out_of_resources,
       "ERROR: Failed to allocate memory for files\n"},
      {"a size past the last whole page", u"initrd=b",
       {.data = pattern(10, 3), .reported_size = ~0ull - 100}, efi::out_of_resources,
       "ERROR: Failed to allocate memory for files\n"},
      {"no file system on the image's device", u"initrd=a", {}, efi::unsupported,
       "ERROR: Failed to handle fs_proto\n", {}, false},
      {"the volume cannot be opened", u"initrd=a", {}, efi::device_error,
       "ERROR: Failed to open volume\n", {}, true, {efi::device_error}},
  };
  for (const auto& r : rows) {
    reset(r.file_system);
    // The row without a file system leaves fs null.
    if (fs) {
      // 5000 bytes take two pages, so a row that fails on the second file can already hold a block
      // that has to be given back.
      add(u"a", 5000, 1);
      add(u"b", r.second);
      fs->open_volume_answers.assign(r.open_volume.begin(), r.open_volume.end());
    }
    f->scripted[service::allocate_pages].assign(r.allocations.begin(), r.allocations.end());
    const result got = load(r.options);
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.address, untouched) << r.what;
    EXPECT_EQ(got.size, untouched) << r.what;
    // Searched for and not compared whole, so other console lines do not matter.
    EXPECT_NE(f->console_text().find("EFI stub: " + r.message), std::string::npos)
        << r.what << ": " << f->console_text();
    EXPECT_TRUE(pages_kept().empty()) << r.what;
    if (fs) {
      EXPECT_EQ(fs->open_handles, 0) << r.what;
    }
  }

  // A null output pointer is refused with a status. The 14 passed below is the byte length of
  // initrd_option.
  u64 a, s;
  EXPECT_EQ(load_files_from_options(reinterpret_cast<u64>(f->loaded_image), initrd_option, 14, 0,
                                    ~0ull, nullptr, &s),
            efi::invalid_parameter);
  EXPECT_EQ(load_files_from_options(reinterpret_cast<u64>(f->loaded_image), initrd_option, 14, 0,
                                    ~0ull, &a, nullptr),
            efi::invalid_parameter);
}

// Below the soft limit first; only when it has no room (out of resources) below the hard one.
TEST_P(FileLoad, SoftLimitThenHardLimit) {
  // With 32-bit firmware, a hard limit of ~0 must reach AllocatePages cut down to 0xFFFFFFFF.
  const u64 top = GetParam() == width::w32 ? 0xFFFFFFFFull : ~0ull;
  struct row {
    const char* what;
    u64 soft, hard;
    std::vector<efi_status> answers;
    // One entry for each attempt. When the soft limit is not below the hard one, a single attempt
    // at the hard limit is expected.
    std::vector<u64> limits;  // as AllocatePages was given them
    efi_status status;
  } rows[] = {
      {"room below the soft limit", 0x7FFFFFFF, ~0ull, {}, {0x7FFFFFFF}, efi::success},
      {"no room there: the hard limit", 0x7FFFFFFF, ~0ull, {efi::out_of_resources},
       {0x7FFFFFFF, top}, efi::success},
      {"another failure is final", 0x7FFFFFFF, ~0ull, {efi::not_found}, {0x7FFFFFFF},
       efi::not_found},
      {"a soft limit not below the hard one", 0x40000000, 0x3FFFFFFF, {}, {0x3FFFFFFF},
       efi::success},
  };
  for (const auto& r : rows) {
    reset();
    // One file means one block, so a second request can only be the retry at the hard limit.
    add(u"a", 6000, 1);
    f->scripted[service::allocate_pages].assign(r.answers.begin(), r.answers.end());
    const result got = load(u"initrd=a", r.soft, r.hard);
    EXPECT_EQ(got.status, r.status) << r.what;
    std::vector<u64> limits;
    // `given` is the limit a request came with, `address` the base it was granted.
    for (const auto& p : f->page_requests) limits.push_back(p.given);
    EXPECT_EQ(limits, r.limits) << r.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, FileLoad, ::testing::Values(width::w64, width::w32),
                         [](const auto& i) { return i.param == width::w64 ? "w64" : "w32"; });

}  // namespace
