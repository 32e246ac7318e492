/*
 * Serves files from a map through firmware function records. OpenVolume yields a volume record,
 * Open on it yields a file record, and Read, GetInfo and Close find their state by that record's
 * address in handles_. Misuse of a handle aborts the test, while scripted failures come back as
 * statuses. The installed functions hold a pointer to this object, so it must stay at its address
 * for as long as the stub may call them.
 */
#include "testing/fakes/fake_file_system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake_efi {
namespace {

// Offsets of the UEFI standard, written out here rather than taken from the stub.
constexpr u16 sfs_open_volume64 = 0x08, sfs_open_volume32 = 0x08;
constexpr u16 file_open64 = 0x08, file_open32 = 0x08;
constexpr u16 file_close64 = 0x10, file_close32 = 0x0C;
constexpr u16 file_read64 = 0x20, file_read32 = 0x14;
constexpr u16 file_get_info64 = 0x40, file_get_info32 = 0x24;
constexpr u32 file_record64 = 0x58, file_record32 = 0x30;
// Three 64-bit sizes, three 16-byte times and a 64-bit attribute word come before the name: 24 +
// 48 + 8 = 80.
constexpr u64 file_info_name = 80;

constexpr efi_guid simple_file_system_guid = {0x964e5b22, 0x6459, 0x11d2,
                                              {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid file_info_guid = {0x09576e92, 0x6d3f, 0x11d2,
                                     {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

[[noreturn]] void die(const char* what, u64 v) {
  std::fprintf(stderr, "fake file system: %s 0x%llx\n", what, static_cast<unsigned long long>(v));
  std::abort();
}

std::u16string name_at(u64 p) {
  std::u16string s;
  for (;; p += 2) {
    char16_t c;
    std::memcpy(&c, reinterpret_cast<const void*>(p), 2);
    if (!c) return s;
    s += c;
  }
}

}  // namespace

file_system_fake::file_system_fake(firmware& f, u64 device) : f_(f) {
  sfs_ = f.new_record(0x10, 0x0C);
  using enum arg;
  f.set_fn(sfs_, sfs_open_volume64, sfs_open_volume32, {p, p}, [this](const args& a) {
    if (a[0] != sfs_) die("OpenVolume of another protocol", a[0]);
    // A scripted success is used up and the open goes ahead; a scripted failure returns before
    // volumes_opened is raised.
    if (!open_volume_answers.empty()) {
      const efi_status s = open_volume_answers.front();
      open_volume_answers.pop_front();
      if (s != efi::success) return s;
    }
    ++volumes_opened;
    f_.put_uintn(a[1], new_file_record({true, nullptr, 0, 0}));
    return efi::success;
  });
  // Open, Close, Read and GetInfo are registered once and shared by all records, since each
  // function slot of the firmware is limited; the first argument tells the handles apart.
  open_ = f.fn({p, p, p, q, q}, [this](const args& a) {
    auto h = handles_.find(a[0]);
    if (h == handles_.end() || !h->second.is_volume) die("Open on no open directory", a[0]);
    const std::u16string name = name_at(a[2]);
    opened.push_back(name);
    open_modes.push_back(a[3]);
    open_attributes.push_back(a[4]);
    auto it = files.find(name);
    if (it == files.end()) return efi::not_found;
    // The handle keeps a pointer into the map. Adding files leaves it valid, but erasing a file
    // that is still open does not.
    f_.put_uintn(a[1], new_file_record({false, &it->second, 0, 0}));
    return efi::success;
  });
  close_ = f.fn({p}, [this](const args& a) {
    if (!handles_.erase(a[0])) die("Close of a handle that is not open", a[0]);
    --open_handles;
    return efi::success;
  });
  read_ = f.fn({p, p, p}, [this](const args& a) {
    auto h = handles_.find(a[0]);
    if (h == handles_.end() || h->second.is_volume) die("Read of no open file", a[0]);
    handle_state& st = h->second;
    const fake_file& file = *st.file;
    const u64 asked = f_.get_uintn(a[1]);
    read_sizes.push_back(asked);
    // The count is compared before it is raised, so 0 fails the first Read and -1 fails none. A
    // failed Read leaves position and size untouched.
    if (st.reads++ == file.fail_read) return file.read_status;
    // Delivers the least of what remains, what was asked and the limit: with 10 bytes, position 4,
    // 8 asked and a limit of 3, it gives 3 and moves to 7. At the end of the file it reports 0
    // bytes and success.
    u64 n = file.data.size() - st.position;
    if (asked < n) n = asked;
    if (file.read_limit && file.read_limit < n) n = file.read_limit;
    if (n) std::memcpy(a.ptr<u8>(2), file.data.data() + st.position, n);
    st.position += n;
    f_.put_uintn(a[1], n + (file.over_report ? 1 : 0));
    return efi::success;
  });
  get_info_ = f.fn({p, p, p, p}, [this](const args& a) {
    auto h = handles_.find(a[0]);
    if (h == handles_.end() || h->second.is_volume) die("GetInfo of no open file", a[0]);
    if (std::memcmp(a.ptr<void>(1), &file_info_guid, 16)) return efi::unsupported;
    const fake_file& file = *h->second.file;
    if (file.get_info_status != efi::success) return file.get_info_status;
    const char16_t base[] = u"file";
    // The name with its terminator takes 10 bytes, so 90 are needed in all.
    const u64 need = file_info_name + sizeof base;
    if (f_.get_uintn(a[2]) < need) {
      f_.put_uintn(a[2], need);
      return efi::buffer_too_small;
    }
    u8* info = a.ptr<u8>(3);
    std::memset(info, 0, need);
    const u64 size = file.reported_size == ~0ull ? file.data.size() : file.reported_size;
    std::memcpy(info, &need, 8);
    // FileSize at 8 and PhysicalSize at 16 get the same value, which may differ from the data's
    // real length.
    std::memcpy(info + 8, &size, 8);
    std::memcpy(info + 16, &size, 8);
    std::memcpy(info + file_info_name, base, sizeof base);
    f_.put_uintn(a[2], need);
    return efi::success;
  });
  f.install_protocol(device, simple_file_system_guid, sfs_);
}

// The record's address is the handle. Closing forgets it but does not release the memory, so while
// the firmware lives no later open receives the same address, and use of a closed handle is
// noticed.
u64 file_system_fake::new_file_record(handle_state s) {
  const u64 r = f_.new_record(file_record64, file_record32);
  f_.set_member(r, file_open64, file_open32, open_);
  f_.set_member(r, file_close64, file_close32, close_);
  f_.set_member(r, file_read64, file_read32, read_);
  f_.set_member(r, file_get_info64, file_get_info32, get_info_);
  handles_[r] = s;
  ++open_handles;
  return r;
}

}  // namespace fake_efi
