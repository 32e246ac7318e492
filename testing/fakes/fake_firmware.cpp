/*
 * Plays UEFI firmware of either width inside a host process: system table, service tables and
 * protocol records lie in real memory, so the stub can read them by offset and call through them.
 * `make` replaces the single current instance, whose constructor fills the service slots with
 * aborting functions and then overwrites those implemented here. A call comes in through a native
 * trampoline or through firmware_call32; both end in `dispatch`, which decodes the raw slots and
 * runs the registered callable. Services with a script queue ask `scripted` for a canned answer
 * before working on the instance's maps, handles and tables. Exit and kernel entry leave the stub
 * by throwing, so control returns to the test.
 */
#include "testing/fakes/fake_firmware.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "image/efi-stub/entries.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/stub_main.h"

namespace fake_efi {
namespace {

// The trampolines are plain functions with no context argument, so they reach their firmware
// through this one instance. It is null until the first `make`, and `fw` dereferences it
// unchecked.
std::unique_ptr<firmware> current;

// 64-bit UEFI uses the Microsoft calling convention; without the attribute a System V host would
// look for the arguments in other registers.
#define MS __attribute__((ms_abi))

// Aborts rather than returning a status, so that a misuse of the fake cannot pass for a firmware
// error the stub is meant to handle.
[[noreturn]] void die(const char* what, unsigned long long v = 0) {
  std::fprintf(stderr, "fake firmware: %s 0x%llx\n", what, v);
  std::abort();
}

// Member offsets of the UEFI standard, written out here so that the stub's own table is
// checked against them rather than trusted.
struct off {
  // The two offsets differ by more than a factor because the 24-byte table header is the same in
  // both widths and only the pointers after it shrink. Service k lies at 0x18 + 8k or 0x18 + 4k:
  // allocate_pages, k = 2, is at 0x28 or 0x20.
  u16 w64, w32;
};
namespace st {  // EFI_SYSTEM_TABLE
constexpr off revision{0x08, 0x08}, vendor{0x18, 0x18}, con_in{0x30, 0x24}, con_out{0x40, 0x2C},
    runtime{0x58, 0x38}, boot{0x60, 0x3C}, entries{0x68, 0x40}, table{0x70, 0x44};
constexpr off size{0x78, 0x48};
}  // namespace st
namespace bs {  // EFI_BOOT_SERVICES
constexpr off first{0x18, 0x18}, allocate_pages{0x28, 0x20}, free_pages{0x30, 0x24},
    get_memory_map{0x38, 0x28}, allocate_pool{0x40, 0x2C}, free_pool{0x48, 0x30},
    handle_protocol{0x98, 0x58}, locate_handle{0xB0, 0x64}, locate_device_path{0xB8, 0x68},
    install_configuration_table{0xC0, 0x6C}, exit{0xD8, 0x78}, exit_boot_services{0xE8, 0x80},
    locate_protocol{0x140, 0xAC};
// The constructor's placeholder loop runs up to this size: (0x178 - 0x18) / 8 = 44 slots, which in
// the 32-bit table end at 0x18 + 4 * 44 = 0xC8.
constexpr off size{0x178, 0xC8};  // through CreateEventEx
}  // namespace bs
namespace rt {  // EFI_RUNTIME_SERVICES
constexpr off first{0x18, 0x18}, get_variable{0x48, 0x30}, set_variable{0x58, 0x38};
constexpr off size{0x88, 0x50};  // through QueryVariableInfo
}  // namespace rt
namespace li {  // EFI_LOADED_IMAGE_PROTOCOL
constexpr off system_table{0x10, 0x08}, load_options_size{0x30, 0x18}, load_options{0x38, 0x1C};
constexpr off size{0x60, 0x40};
}  // namespace li
constexpr off text_output_string{0x08, 0x04};  // EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
constexpr off text_output_size{0x50, 0x28};
constexpr off text_input_size{0x18, 0x0C};

// The error flag is the top bit of a status in its own width, so it moves between bit 63 and bit
// 31: 0x8000000000000005 becomes 0x80000005, and `widen32` turns it back.
constexpr u64 fold32(efi_status s) { return (s & 0x7FFFFFFF) | ((s >> 63) << 31); }
constexpr efi_status widen32(u64 s) { return (s & 0x7FFFFFFF) | (((s >> 31) & 1) << 63); }

// --- Memory below 4 GiB for 32-bit firmware: one reservation, reset by make() ---
struct low_arena {
  u8* base = nullptr;
  u64 size = 512ull << 20;
  u64 used = 0;
  void reserve() {
    if (base) return;
    // MAP_FIXED_NOREPLACE makes mmap fail instead of displacing something already mapped at the
    // hint. The second hint and then MAP_32BIT are tried only after such a failure.
    for (u64 hint : {0x10000000ull, 0x40000000ull}) {
      void* p = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (p != MAP_FAILED) {
        base = static_cast<u8*>(p);
        break;
      }
    }
    if (!base) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
      if (p == MAP_FAILED) die("no memory below 4 GiB");
      base = static_cast<u8*>(p);
    }
    // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a mere hint and may map
    // elsewhere, so the result is checked whichever way it was obtained.
    if (reinterpret_cast<u64>(base) + size > 0x100000000ull) die("arena above 4 GiB");
    // Everything starts out poisoned; only `take` opens the bytes it hands out.
    ASAN_POISON_MEMORY_REGION(base, size);
  }
  void reset() {
    if (!base || !used) return;
    // Dropping the pages makes the next use read zeros, which `firmware::alloc` relies on in
    // 32-bit mode, since `take` itself clears nothing. Blocks handed out before the reset are
    // invalid afterwards.
    madvise(base, used, MADV_DONTNEED);  // zero again
    ASAN_POISON_MEMORY_REGION(base, used);
    used = 0;
  }
  // A gap stays poisoned after each block, so a read past the end is caught.
  u8* take(u64 n, u64 align) {
    reserve();
    if (align < 16) align = 16;
    // Rounds up to `align`, which must be a power of two. After take(100, 16) at offset 0, `used`
    // is 116, and the next block starts at (116 + 15) & ~15 = 128.
    const u64 start = (used + align - 1) & ~(align - 1);
    if (start + n + 16 > size) die("arena full", n);
    used = start + n + 16;
    ASAN_UNPOISON_MEMORY_REGION(base + start, n);
    return base + start;
  }
};
low_arena arena;

// --- Function addresses ---
// 64-bit firmware: pools of real ms_abi functions, one pool per number of arguments (a call
// through a pointer of another type is undefined, and the sanitizers say so), each function
// dispatching to a registered callable. 32-bit firmware: tokens below 4 GiB that the host's
// firmware_call32 looks up.
constexpr size_t max_arity = 10;
// The constructor's placeholders take no arguments and use 44 + 14 = 58 of the 64 slots for arity
// 0, so in 64-bit mode only 6 more functions without arguments can be registered.
constexpr size_t pool_size = 64;  // per number of arguments
// Tokens are 16 apart, so 1024 functions end at 0xFE003FF0 and still fit in 32 bits. No code lies
// at these addresses; they are only looked up.
constexpr u32 token_base = 0xFE000000;
constexpr size_t max_functions = 1024;

// Decodes one call by the kinds the function was registered with. A 64-bit call uses one raw slot
// per argument; a 32-bit call uses one slot for `n` and `p` and two for `q`, so slot and argument
// numbers drift apart after a `q`.
efi_status dispatch(size_t index, const u64* raw, int nraw, bool from32) {
  firmware& f = fw();
  if (index >= f.functions.size()) die("call of an unknown function", index);
  // A copy: the callable may register functions of its own.
  const firmware::registered r = f.functions[index];
  args a;
  a.count = static_cast<int>(r.kinds.size());
  int slot = 0;
  for (int i = 0; i < a.count; ++i) {
    const arg k = r.kinds[i];
    if (!from32) {
      if (slot == nraw) die("a call with fewer arguments than the function takes", index);
      a.v[i] = raw[slot++];
      continue;
    }
    if (slot + (k == arg::q ? 2 : 1) > nraw) die("more than eight 32-bit slots", index);
    if (k == arg::q) {
      // The low half comes first, as a 32-bit caller pushes it: slots 0x1000 and 0x1 give
      // 0x100001000.
      a.v[i] = (raw[slot] & 0xFFFFFFFF) | (raw[slot + 1] & 0xFFFFFFFF) << 32;
      slot += 2;
    } else if (k == arg::p) {
      // Kept at full width, unlike `n`: host constants the stub points at may lie above 4 GiB even
      // when it plays a 32-bit call.
      a.v[i] = raw[slot++];
    } else {
      a.v[i] = raw[slot++] & 0xFFFFFFFF;
    }
  }
  const efi_status s = r.f(a);
  // Callables return 64-bit status codes in both modes; a 32-bit caller expects the error flag in
  // bit 31.
  return from32 ? fold32(s) : s;
}

// The defaulted index sequence exists only to be matched by the specialization below, which
// expands it into exactly N parameters.
template <size_t N, size_t I, typename = std::make_index_sequence<N>>
struct trampoline;
template <size_t N, size_t I, size_t... K>
struct trampoline<N, I, std::index_sequence<K...>> {
  // The target is looked up at call time, so the same compiled function serves a different
  // callable after each `make`.
  static MS efi_status call(decltype(K, u64{})... a) {
    // The extra element keeps the array from having zero length when N is 0.
    const u64 raw[N + 1] = {a..., 0};
    return dispatch(fw().pool_slots[N][I], raw, static_cast<int>(N), false);
  }
};

template <size_t N, size_t... I>
std::array<u64, pool_size> make_pool(std::index_sequence<I...>) {
  return {reinterpret_cast<u64>(&trampoline<N, I>::call)...};
}
// Arities run from 0 to max_arity inclusive, hence the + 1 in the array's size.
template <size_t... N>
std::array<std::array<u64, pool_size>, max_arity + 1> make_pools(std::index_sequence<N...>) {
  return {make_pool<N>(std::make_index_sequence<pool_size>{})...};
}
const auto pools = make_pools(std::make_index_sequence<max_arity + 1>{});

// --- The standard services ---

bool scripted(service s, efi_status* out) {
  // The call is counted whether or not an answer is queued. A `pass` entry is used up but lets the
  // real work proceed, so a queue of `pass` and then an error fails the second call only.
  firmware& f = fw();
  f.calls[s]++;
  // GetMemoryMap is exempt because a caller whose map key went stale must fetch the map again
  // before it retries the exit.
  if (f.boot_services_ended && s != service::get_memory_map) f.calls_after_exit++;
  auto it = f.scripted.find(s);
  if (it == f.scripted.end() || it->second.empty()) return false;
  *out = it->second.front();
  it->second.pop_front();
  return *out != pass;
}

// More than a test could want: the firmware is out of memory.
constexpr u64 host_page_limit = 0x10000;

// The explicit length keeps zero bytes inside the GUID. The form must match `guid_key`, or lookups
// by address would miss entries installed by value.
std::string key_at(u64 guid) { return std::string(reinterpret_cast<const char*>(guid), 16); }

// Each request is recorded, failed ones too, with the address asked for and the address answered;
// the two are equal when the request fails.
efi_status allocate_pages(const args& a) {
  firmware& f = fw();
  efi_status s;
  auto* addr = a.ptr<u64>(3);  // EFI_PHYSICAL_ADDRESS: 8 bytes in both widths
  page_request r{static_cast<u32>(a[0]), static_cast<u32>(a[1]), a[2], *addr, *addr};
  if (scripted(service::allocate_pages, &s)) {
    f.page_requests.push_back(r);
    return s;
  }
  // A fixed address is granted as asked with no host memory set up behind it; only the other
  // request types get a block that can be written.
  if (a[0] != efi::allocate_address) {
    if (a[2] == 0 || a[2] > host_page_limit) {
      f.page_requests.push_back(r);
      return efi::out_of_resources;
    }
    // Real memory, so that the stub may write what it allocated, and below the limit asked
    // for, as firmware grants it: the host heap lies high, a lower limit is met from the low
    // arena, and one lower still finds no memory.
    const u64 bytes = a[2] * 4096;
    auto within = [&](const u8* q) {
      // The limit is the highest address the block's last byte may have: with 0xFFFFFFFF, one page
      // may start at 0xFFFFF000 but no higher.
      return a[0] != efi::allocate_max_address || reinterpret_cast<u64>(q) + bytes - 1 <= *addr;
    };
    u8* p = f.alloc(bytes, 4096);
    // In 32-bit mode `alloc` already drew from the low arena, so a second try there could not come
    // out lower. A rejected host block stays in `heap_blocks` until the firmware is destroyed.
    if (!within(p) && !f.is32()) p = arena.take(bytes, 4096);
    if (!within(p)) {
      f.page_requests.push_back(r);
      return efi::out_of_resources;
    }
    // Page contents are unspecified in UEFI; a nonzero fill exposes a stub that counts on zeros.
    std::memset(p, 0xA5, bytes);
    *addr = reinterpret_cast<u64>(p);
  }
  r.address = *addr;
  f.page_requests.push_back(r);
  return efi::success;
}

// Only records the request, before any scripted answer, so refused frees appear too. The memory
// itself lives on until the firmware is destroyed or the arena reset.
efi_status free_pages(const args& a) {
  efi_status s;
  fw().freed_pages.push_back({a[0], a[1]});
  if (scripted(service::free_pages, &s)) return s;
  return efi::success;
}

efi_status get_memory_map(const args& a) {
  firmware& f = fw();
  efi_status s;
  const u64 size_ptr = a[0], map_ptr = a[1];
  if (scripted(service::get_memory_map, &s)) return s;
  // Runs before `need` is computed, so a map changed here is already reflected in the size
  // reported.
  if (!map_ptr && f.before_size_probe) f.before_size_probe(f);
  const u64 need = f.map.size() * f.descriptor_size;
  // Written before the size check, so that a probe with no buffer learns the descriptor size and
  // version as well.
  f.put_uintn(a[3], f.descriptor_size);
  std::memcpy(a.ptr<u32>(4), &f.descriptor_version, 4);
  if (f.get_uintn(size_ptr) < need || !map_ptr) {
    f.put_uintn(size_ptr, need);
    return efi::buffer_too_small;
  }
  if (f.before_map_read) f.before_map_read(f);
  // The hook may have grown the map after the first check, so the size is taken again. With
  // 48-byte descriptors, a map going from 10 to 11 entries needs 528 bytes, and a 480-byte buffer
  // is now refused with that size.
  const u64 now = f.map.size() * f.descriptor_size;
  if (f.get_uintn(size_ptr) < now) {
    f.put_uintn(size_ptr, now);
    return efi::buffer_too_small;
  }
  auto* out = reinterpret_cast<u8*>(map_ptr);
  // Entries are laid out descriptor_size apart, which may exceed the structure's own size;
  // clearing first leaves zeros in the gaps.
  std::memset(out, 0, now);
  for (size_t i = 0; i < f.map.size(); ++i)
    std::memcpy(out + i * f.descriptor_size, &f.map[i], sizeof(efi_memory_descriptor));
  f.put_uintn(size_ptr, now);
  f.put_uintn(a[2], f.map_key);
  return efi::success;
}

// Requests above 0x10000 * 4096 bytes, 256 MiB, count as out of memory. The memory type is kept by
// address for a test to look up.
efi_status allocate_pool(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::allocate_pool, &s)) return s;
  if (a[1] > host_page_limit * 4096) return efi::out_of_resources;
  u8* p = f.new_pool(a[1]);
  f.pool_types[p] = static_cast<u32>(a[0]);
  f.put_uintn(a[2], reinterpret_cast<u64>(p));
  return efi::success;
}

efi_status free_pool(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::free_pool, &s)) return s;
  void* p = a.ptr<void>(0);
  // Catches a second free as well, since the first one removed the pointer from `live_pools`.
  if (!f.live_pools.count(p)) die("free of memory that is no pool", a[0]);
  // Called while the block is still allocated, so the hook can inspect its contents.
  if (f.before_pool_free) f.before_pool_free(p);
  f.live_pools.erase(p);
  // A table still installed must not name freed memory.
  for (const auto& [guid, t] : f.config_tables)
    if (t == p) die("freed pool that a configuration table names", a[0]);
  // Arena blocks cannot be released singly; they stay until the arena is reset.
  if (!f.is32()) std::free(p);
  return efi::success;
}

// An unknown handle and a handle without the protocol get the same answer, `unsupported`.
efi_status handle_protocol(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::handle_protocol, &s)) return s;
  for (const auto& [h, protocols] : f.handles) {
    if (h != a[0]) continue;
    auto it = protocols.find(key_at(a[1]));
    if (it == protocols.end()) break;
    f.put_uintn(a[2], it->second);
    return efi::success;
  }
  return efi::unsupported;
}

efi_status locate_handle(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::locate_handle, &s)) return s;
  if (a[0] != efi::by_protocol) return efi::invalid_parameter;
  std::vector<u64> found;
  for (const auto& [h, protocols] : f.handles)
    if (protocols.count(key_at(a[1]))) found.push_back(h);
  // Tested before the buffer size, so a search without matches never asks for a larger buffer.
  if (found.empty()) return efi::not_found;
  const u64 need = found.size() * f.uintn_size();
  if (f.get_uintn(a[3]) < need) {
    f.put_uintn(a[3], need);
    return efi::buffer_too_small;
  }
  for (size_t i = 0; i < found.size(); ++i) f.put_uintn(a[4] + i * f.uintn_size(), found[i]);
  // Sizes are in bytes: three handles need 24 in 64-bit mode, 12 in 32-bit. The surplus inflates
  // only the reported size; no handles are written for it.
  f.put_uintn(a[3], need + f.locate_handle_over_report);
  return efi::success;
}

// The length of a device path up to its end node, or 0 past a malformed node.
u64 device_path_length(u64 path) {
  u64 n = 0;
  for (;;) {
    const u8* node = reinterpret_cast<const u8*>(path + n);
    u16 len;
    std::memcpy(&len, node + 2, 2);
    if (node[0] == 0x7F && node[1] == 0xFF) return n;
    // A node's length includes its 4-byte header. A smaller value is malformed, and a zero would
    // keep the loop on the same node forever.
    if (len < 4) return 0;
    n += len;
  }
}

// Finds the handle that has the protocol and whose device path is the longest prefix of the
// caller's path, then moves the caller's pointer to the unmatched rest.
efi_status locate_device_path(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::locate_device_path, &s)) return s;
  const u64 path = f.get_uintn(a[1]);
  // The path is read only when some handle could match: a 32-bit test of a stub whose path
  // is its own constant data (above 4 GiB on the host) then still learns "not found".
  u64 path_len = ~0ull;
  u64 best = 0, best_len = 0;
  // Separate from `best_len` because a path holding only an end node is a real match of length 0.
  bool any = false;
  for (const auto& [h, protocols] : f.handles) {
    if (!protocols.count(key_at(a[0]))) continue;
    auto dp = protocols.find(guid_key(efi_guids::device_path));
    if (dp == protocols.end()) continue;
    if (path_len == ~0ull) path_len = device_path_length(path);
    const u64 len = device_path_length(dp->second);
    if (len > path_len || std::memcmp(reinterpret_cast<void*>(dp->second),
                                      reinterpret_cast<void*>(path), len))
      continue;
    // A prefix must end on a node boundary of the path asked for.
    u64 at = 0;
    while (at < len) {
      u16 l;
      std::memcpy(&l, reinterpret_cast<const u8*>(path + at + 2), 2);
      at += l;
    }
    // Equal lengths do not replace the earlier match, so the first handle in list order wins.
    if (at != len || (any && len <= best_len)) continue;
    best = h, best_len = len, any = true;
  }
  if (!any) return efi::not_found;
  f.put_uintn(a[2], best);
  // If 12 bytes matched, the caller's path pointer moves on by 12, to the node that follows the
  // matched part.
  f.put_uintn(a[1], path + best_len);
  return efi::success;
}

efi_status install_configuration_table(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::install_configuration_table, &s)) return s;
  const std::string k = key_at(a[0]);
  // A null table pointer means removal, which fails when the GUID has no entry; any other pointer
  // adds or replaces one.
  if (a[1]) {
    f.config_tables[k] = a.ptr<void>(1);
  } else if (!f.config_tables.erase(k)) {
    return efi::not_found;
  }
  f.rebuild_config_entries();
  return efi::success;
}

efi_status exit_boot_services(const args& a) {
  firmware& f = fw();
  efi_status s;
  f.exit_boot_keys.push_back(a[1]);
  // `scripted` must run before the flag is set, or the first exit would count as a call after the
  // exit.
  const bool answered = scripted(service::exit_boot_services, &s);
  // Set even when the exit fails: real firmware may have shut down partly by then, so later
  // service calls are counted either way.
  f.boot_services_ended = true;
  if (answered) return s;
  if (a[0] != f.image_handle() || a[1] != f.map_key) return efi::invalid_parameter;
  return efi::success;
}

efi_status locate_protocol(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::locate_protocol, &s)) return s;
  for (const auto& [h, protocols] : f.handles) {
    auto it = protocols.find(key_at(a[0]));
    if (it == protocols.end()) continue;
    f.put_uintn(a[2], it->second);
    return efi::success;
  }
  return efi::not_found;
}

// Exit must not return to its caller, so an exception unwinds the stub's frames to the test. In
// 32-bit mode the status is widened, letting tests compare the same codes in both widths.
efi_status exit_image(const args& a) {
  firmware& f = fw();
  throw exited{a[0], f.is32() ? widen32(a[1]) : a[1]};
}

// Keeps each call's text apart in `output_calls` besides the running console, so a test can tell
// how output was split.
efi_status output_string(const args& a) {
  std::u16string piece(a.ptr<const char16_t>(1));
  fw().output_calls.push_back(piece);
  fw().console += piece;
  return efi::success;
}

std::u16string utf16_at(u64 p) { return std::u16string(reinterpret_cast<const char16_t*>(p)); }

efi_status get_variable(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::get_variable, &s)) return s;
  auto it = f.variables.find({utf16_at(a[0]), key_at(a[1])});
  if (it == f.variables.end()) return efi::not_found;
  const u64 n = it->second.data.size();
  // On a short buffer only the needed size is written back; attributes and data stay untouched.
  if (f.get_uintn(a[3]) < n) {
    f.put_uintn(a[3], n);
    return efi::buffer_too_small;
  }
  if (a[2]) std::memcpy(a.ptr<u32>(2), &it->second.attributes, 4);
  // An empty variable's vector has no storage to copy from.
  if (n) std::memcpy(a.ptr<u8>(4), it->second.data.data(), n);
  f.put_uintn(a[3], n);
  return efi::success;
}

efi_status set_variable(const args& a) {
  firmware& f = fw();
  efi_status s;
  if (scripted(service::set_variable, &s)) return s;
  const auto key = std::make_pair(utf16_at(a[0]), key_at(a[1]));
  // Size zero deletes the variable, as UEFI defines it, and reports `not_found` if there was none.
  // Any other size replaces attributes and data whole.
  if (a[3] == 0) return f.variables.erase(key) ? efi::success : efi::not_found;
  const u8* d = a.ptr<u8>(4);
  f.variables[key] = {static_cast<u32>(a[2]), std::vector<u8>(d, d + a[3])};
  return efi::success;
}

}  // namespace

std::string guid_key(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(&g), 16); }

// Memory is zeroed and belongs to the firmware: host blocks are freed by the destructor, arena
// blocks go with the next reset. A zero size still yields a block.
u8* firmware::alloc(u64 size, u64 align) {
  if (is32()) return arena.take(size, align);
  void* p = nullptr;
  if (posix_memalign(&p, align < 16 ? 16 : align, size ? size : 1)) die("out of host memory", size);
  std::memset(p, 0, size);
  heap_blocks.push_back(p);
  return static_cast<u8*>(p);
}

// Pools stay out of `heap_blocks` because `free_pool` may release them earlier; the destructor
// frees what is left in `live_pools`. The 0x5A fill exposes reads of memory the stub never wrote.
u8* firmware::new_pool(u64 size) {
  void* p = is32() ? arena.take(size ? size : 1, 16) : std::malloc(size ? size : 1);
  std::memset(p, 0x5A, size);
  live_pools.insert(p);
  return static_cast<u8*>(p);
}

u64 firmware::new_record(u32 size64, u32 size32) {
  return reinterpret_cast<u64>(alloc(is32() ? size32 : size64, 8));
}

// Writes exactly the firmware's native width; eight bytes in 32-bit mode would overwrite the next
// member.
void firmware::put_uintn(u64 address, u64 value) const {
  if (is32()) {
    const u32 v = static_cast<u32>(value);
    std::memcpy(reinterpret_cast<void*>(address), &v, 4);
  } else {
    std::memcpy(reinterpret_cast<void*>(address), &value, 8);
  }
}

u64 firmware::get_uintn(u64 address) const {
  if (is32()) {
    u32 v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), 4);
    return v;
  }
  u64 v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}

void firmware::set_member(u64 record, u16 off64, u16 off32, u64 value) const {
  // Stops instead of truncating, as a shortened pointer would only fail later, far from its cause.
  if (is32() && value > 0xFFFFFFFF) die("a 32-bit record cannot hold", value);
  put_uintn(record + at(off64, off32), value);
}

u64 firmware::get_member(u64 record, u16 off64, u16 off32) const {
  return get_uintn(record + at(off64, off32));
}

// Registers a callable and returns the address the stub is to call: a pooled trampoline in 64-bit
// mode, a token in 32-bit. The third function, index 2, gets token 0xFE000020. Slots are not given
// back, so replacing a service uses up another one while the old callable stays registered.
u64 firmware::fn(std::vector<arg> kinds, function f) {
  const size_t arity = kinds.size();
  if (arity > max_arity) die("a fake function of too many arguments", arity);
  if (functions.size() == max_functions) die("too many fake functions");
  functions.push_back({std::move(kinds), std::move(f)});
  const size_t i = functions.size() - 1;
  if (is32()) return token_base + 16 * i;
  auto& slots = pool_slots[arity];
  if (slots.size() == pool_size) die("too many fake functions of this many arguments", arity);
  slots.push_back(i);
  return pools[arity][slots.size() - 1];
}

void firmware::set_fn(u64 record, u16 off64, u16 off32, std::vector<arg> kinds, function f) {
  set_member(record, off64, off32, fn(std::move(kinds), std::move(f)));
}

void firmware::set_boot_service(u16 off64, u16 off32, std::vector<arg> kinds, function f) {
  set_fn(reinterpret_cast<u64>(boot_services), off64, off32, std::move(kinds), std::move(f));
}

void firmware::set_runtime_service(u16 off64, u16 off32, std::vector<arg> kinds, function f) {
  set_fn(reinterpret_cast<u64>(runtime_services), off64, off32, std::move(kinds), std::move(f));
}

u64 firmware::new_handle() {
  // An opaque number derived from the handle count, not a pointer: with one handle present the
  // next is 0x10010. It relies on handles not being removed.
  const u64 h = 0x10000 + 0x10 * handles.size();
  handles.push_back({h, {}});
  return h;
}

// Replaces the interface if the handle already has this protocol, and adds the handle itself if it
// is unknown.
void firmware::install_protocol(u64 handle, const efi_guid& guid, u64 interface) {
  if (is32() && interface > 0xFFFFFFFF) die("a 32-bit interface above 4 GiB", interface);
  for (auto& [h, protocols] : handles) {
    if (h == handle) {
      protocols[guid_key(guid)] = interface;
      return;
    }
  }
  handles.push_back({handle, {{guid_key(guid), interface}}});
}

u64 firmware::protocol_on(u64 handle, const efi_guid& guid) const {
  for (const auto& [h, protocols] : handles) {
    if (h != handle) continue;
    auto it = protocols.find(guid_key(guid));
    return it == protocols.end() ? 0 : it->second;
  }
  return 0;
}

firmware::firmware(width w) : mode(w) {
  using K = std::vector<arg>;
  const arg n = arg::n, p = arg::p, q = arg::q;
  system_table = alloc(at(st::size.w64, st::size.w32), 8);
  boot_services = alloc(at(bs::size.w64, bs::size.w32), 8);
  runtime_services = alloc(at(rt::size.w64, rt::size.w32), 8);
  con_out = alloc(at(text_output_size.w64, text_output_size.w32), 8);
  con_in = alloc(at(text_input_size.w64, text_input_size.w32), 8);
  loaded_image = alloc(at(li::size.w64, li::size.w32), 8);

  // Every service no test provides names itself when the stub calls it.
  const u64 b = reinterpret_cast<u64>(boot_services);
  // Walks both layouts in step: o = 2 gives 0x28 and 0x20. These must be set before the real
  // services, which overwrite their slots below.
  for (u16 o = 0; bs::first.w64 + 8 * o < bs::size.w64; ++o) {
    const u16 off64 = bs::first.w64 + 8 * o;
    set_fn(b, off64, bs::first.w32 + 4 * o, {}, [off64](const args&) -> efi_status {
      die("boot service without a fake at 64-bit offset", off64);
    });
  }
  const u64 r = reinterpret_cast<u64>(runtime_services);
  for (u16 o = 0; rt::first.w64 + 8 * o < rt::size.w64; ++o) {
    const u16 off64 = rt::first.w64 + 8 * o;
    set_fn(r, off64, rt::first.w32 + 4 * o, {}, [off64](const args&) -> efi_status {
      die("runtime service without a fake at 64-bit offset", off64);
    });
  }
  auto put = [&](off o, K k, efi_status (*f)(const args&)) { set_fn(b, o.w64, o.w32, k, f); };
  put(bs::allocate_pages, {n, n, n, p}, allocate_pages);
  // The address is passed by value and is 64 bits wide in both modes, so it is `q`; allocate_pages
  // takes a pointer to it instead, hence `p`.
  put(bs::free_pages, {q, n}, free_pages);
  put(bs::get_memory_map, {p, p, p, p, p}, get_memory_map);
  put(bs::allocate_pool, {n, n, p}, allocate_pool);
  put(bs::free_pool, {p}, free_pool);
  put(bs::handle_protocol, {n, p, p}, handle_protocol);
  put(bs::locate_handle, {n, p, p, p, p}, locate_handle);
  put(bs::locate_device_path, {p, p, p}, locate_device_path);
  put(bs::install_configuration_table, {p, p}, install_configuration_table);
  put(bs::exit, {n, n, n, p}, exit_image);
  put(bs::exit_boot_services, {n, n}, exit_boot_services);
  put(bs::locate_protocol, {p, p, p}, locate_protocol);
  set_fn(r, rt::get_variable.w64, rt::get_variable.w32, {p, p, p, p, p}, get_variable);
  set_fn(r, rt::set_variable.w64, rt::set_variable.w32, {p, p, n, n, p}, set_variable);
  set_fn(reinterpret_cast<u64>(con_out), text_output_string.w64, text_output_string.w32, {p, p},
         output_string);

  const u64 t = system_table_address();
  std::memcpy(system_table, &efi::system_table_signature, 8);
  set_revision(0x20046);  // UEFI 2.70
  set_member(t, st::con_out.w64, st::con_out.w32, reinterpret_cast<u64>(con_out));
  set_member(t, st::con_in.w64, st::con_in.w32, reinterpret_cast<u64>(con_in));
  set_member(t, st::boot.w64, st::boot.w32, b);
  set_member(t, st::runtime.w64, st::runtime.w32, r);
  u8* v = alloc(2 * (vendor.size() + 1), 2);
  std::memcpy(v, vendor.c_str(), 2 * (vendor.size() + 1));
  set_vendor_pointer(v);
  set_member(reinterpret_cast<u64>(loaded_image), li::system_table.w64, li::system_table.w32, t);
  install_protocol(image_handle(), efi_guids::loaded_image, reinterpret_cast<u64>(loaded_image));
  set_load_options_utf16(u"", false);
  rebuild_config_entries();
}

firmware::~firmware() {
  // 32-bit pools came from the arena, not malloc, and must not reach free.
  if (!is32())
    for (void* p : live_pools) std::free(p);
  for (void* p : heap_blocks) std::free(p);
}

void firmware::set_revision(u32 revision) {
  std::memcpy(system_table + st::revision.w64, &revision, 4);
}

void firmware::set_vendor_pointer(const void* text) {
  set_member(system_table_address(), st::vendor.w64, st::vendor.w32, reinterpret_cast<u64>(text));
}

void firmware::set_load_options_utf16(const std::u16string& text, bool with_terminator) {
  std::vector<u8> bytes(reinterpret_cast<const u8*>(text.data()),
                        reinterpret_cast<const u8*>(text.data()) + 2 * text.size());
  // Load options carry their own size, so the terminator is optional: two characters make 4 bytes
  // without it and 6 with it.
  if (with_terminator) bytes.insert(bytes.end(), {0, 0});
  set_load_options(bytes);
}

void firmware::set_load_options(const std::vector<u8>& bytes) {
  load_options = bytes;
  // In memory of the firmware's own, of exactly this size.
  u64 p = 0;
  if (!load_options.empty()) {
    u8* copy = alloc(load_options.size(), 2);
    std::memcpy(copy, load_options.data(), load_options.size());
    p = reinterpret_cast<u64>(copy);
  }
  const u32 size = static_cast<u32>(load_options.size());
  const u64 li_addr = reinterpret_cast<u64>(loaded_image);
  set_member(li_addr, li::load_options.w64, li::load_options.w32, p);
  // This field is 32 bits wide in both modes; a native-width write would spill past it on 64-bit.
  std::memcpy(loaded_image + at(li::load_options_size.w64, li::load_options_size.w32), &size, 4);
}

void firmware::rebuild_config_entries() {
  // The system table names a fresh array of 24- or 20-byte entries.
  const u64 entry = is32() ? 20 : 24;
  // Earlier arrays are not freed or changed, so a stub that still holds the old pointer goes on
  // reading the old entries.
  u8* a = config_tables.empty() ? nullptr : alloc(entry * config_tables.size(), 8);
  size_t i = 0;
  for (const auto& [k, t] : config_tables) {
    std::memcpy(a + entry * i, k.data(), 16);
    put_uintn(reinterpret_cast<u64>(a + entry * i + 16), reinterpret_cast<u64>(t));
    ++i;
  }
  const u64 st_addr = system_table_address();
  set_member(st_addr, st::entries.w64, st::entries.w32, config_tables.size());
  set_member(st_addr, st::table.w64, st::table.w32, reinterpret_cast<u64>(a));
}

void firmware::add_config_table(const efi_guid& guid, void* table) {
  if (is32() && reinterpret_cast<u64>(table) > 0xFFFFFFFF) die("a 32-bit table above 4 GiB");
  config_tables[guid_key(guid)] = table;
  rebuild_config_entries();
}

void* firmware::config_table(const efi_guid& guid) const {
  auto it = config_tables.find(guid_key(guid));
  return it == config_tables.end() ? nullptr : it->second;
}

std::string firmware::console_text() const {
  std::string out;
  for (size_t i = 0; i < console.size(); ++i) {
    const char16_t c = console[i];
    // Drops a carriage return only in front of a line feed, so "A\r\nB" reads "A\nB" while a lone
    // one is kept. Characters above 0xFF turn into question marks.
    if (c == u'\r' && i + 1 < console.size() && console[i + 1] == u'\n') continue;
    out += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  return out;
}

firmware& fw() { return *current; }

firmware& make() { return make(default_width); }

firmware& make(width w) {
  // The old firmware goes first, then the arena, and only then is the new one built, because a
  // 32-bit constructor takes its tables from the arena. `fw` is not usable during that
  // construction. References from an earlier `make` are invalid afterwards.
  current.reset();
  arena.reset();
  current = std::make_unique<firmware>(w);
  // The stub's globals must follow the new instance, or it would go on using the destroyed
  // firmware's table or the wrong calling width.
  stub_system_table = current->system_table_address();
  native_firmware_flag = w == width::w64;
  fake_efi_platform::call32_log.clear();
  return *current;
}

// The zeros are the padding after the type and the virtual address.
efi_memory_descriptor descriptor(u32 type, u64 start, u64 pages, u64 attribute) {
  return {type, 0, start, 0, pages, attribute};
}

}  // namespace fake_efi

// The machine operations of image/efi-stub/bare, for the host.
extern "C" {
void stub_clear_zero_memory() { fake_efi_platform::zero_memory_clears++; }
// Stands in for the jump that never returns; the exception hands the entry address and the
// parameter block to the test.
[[noreturn]] void efi_enter_kernel(u64 entry, boot_param_block* block) {
  throw fake_efi::kernel_entered{entry, block};
}
efi_status firmware_call32(u32 function, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6,
                           u64 a7) {
  const fake_efi_platform::call32 c{function, {a0, a1, a2, a3, a4, a5, a6, a7}};
  // Logged before the checks and with all eight raw slots, before any are joined or cut to 32
  // bits.
  fake_efi_platform::call32_log.push_back(c);
  using namespace fake_efi;
  if (!fw().is32()) die("a 32-bit call to 64-bit firmware", function);
  // Undoes the token arithmetic of `firmware::fn`: 0xFE000020 is index 2, and an address between
  // two tokens is refused. An index beyond the registered functions is caught in `dispatch`.
  if (function < token_base || (function - token_base) % 16) die("a call to no function", function);
  return dispatch((function - token_base) / 16, c.slots, 8, true);
}
}
