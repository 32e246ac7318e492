// The per-processor and memory-only segments, as the kernel finds them after unpacking.
#include "testing/probe-kernel/report_line.h"
#include "testing/probe-kernel/segments.h"
#include "testing/probe-kernel/serial.h"

extern "C" {
u64 probe_percpu_place();
u64 probe_percpu_ref32s();
u64 probe_anchor64_place();
u64 probe_late_zone_place();
extern const u64 probe_percpu_ref64;
}

namespace probe {
namespace {

constinit report_line seg_line;

void put(const char* key, const char* value) {
  seg_line.clear();
  seg_line.text(key).text("=").text(value);
  serial_write(seg_line.data(), seg_line.size());
  serial_write("\n", 1);
}

void put_signed(const char* key, s64 value) {
  seg_line.clear();
  seg_line.text(key).text("=").signed_hex(value);
  serial_write(seg_line.data(), seg_line.size());
  serial_write("\n", 1);
}

template <typename T>
T read_at(u64 place) {
  T v;
  __builtin_memcpy(&v, reinterpret_cast<const void*>(place), sizeof v);
  return v;
}

// Memory the kernel owns only through the segment's size in memory: all of it must hold what
// is written, or the placement gave the kernel less than it asked for.
bool late_zone_holds() {
  volatile u64* z = reinterpret_cast<volatile u64*>(probe_late_zone_place());
  constexpr u64 words = PROBE_LATE_ZONE_SIZE / 8;
  for (u64 i = 0; i < words; ++i) z[i] = i * 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (u64 i = 0; i < words; ++i) ok = ok && z[i] == i * 0x9E3779B97F4A7C15ull;
  return ok;
}

}  // namespace

bool report_segments(const probe_entry_state& st) {
  const s64 delta = static_cast<s64>(st.virt_base - PROBE_KERNEL_VIRT);
  // The readers run at the kernel's virtual address, so their places are virtual.
  const u64 anchor_linked = PROBE_KERNEL_VIRT + (probe_anchor64_place() - st.virt_base);
  const u64 percpu = probe_percpu_place();

  const s64 via64 = static_cast<s64>(read_at<u64>(percpu + PROBE_PERCPU_FIELD64) - anchor_linked);
  const u32 pc_linked = static_cast<u32>(anchor_linked - PROBE_PERCPU_FIELD_PC);
  const s64 via_pc = static_cast<s32>(read_at<u32>(percpu + PROBE_PERCPU_FIELD_PC) - pc_linked);
  const bool offsets_kept =
      probe_percpu_ref64 == PROBE_PERCPU_FIELD64 && probe_percpu_ref32s() == PROBE_PERCPU_FIELD64;
  const bool late_ok = late_zone_holds();

  put_signed("percpu_delta_64", via64);
  put_signed("percpu_delta_pc32", via_pc);
  put("percpu_offsets", offsets_kept ? "kept" : "moved");
  put("late_bss", late_ok ? "ok" : "bad");
  const bool sound = via64 == delta && via_pc == delta && offsets_kept && late_ok;
  put("segments_consistent", sound ? "yes" : "no");
  return sound;
}

}  // namespace probe
