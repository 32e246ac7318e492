#include "testing/probe-kernel/report_placement.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/report_out.h"

extern "C" const char _text[];
extern "C" const char _end[];

namespace probe {
namespace {

// Where the entry code puts the output for a loader below 16 MiB: the image moves itself to
// the top of [16 MiB, 16 MiB + unpack_footprint) and decompresses from there.
constexpr u64 default_output = 0x1000000;

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

bool mapped(u64 addr, u64 len) { return identity_mapped(addr, len); }
bool overlaps(u64 a, u64 a_len, u64 b, u64 b_len) { return a_len && b_len && a < b + b_len && b < a + a_len; }

u8 sum(const u8* p, usize n) {
  u8 s = 0;
  for (usize i = 0; i < n; ++i) s = static_cast<u8>(s + p[i]);
  return s;
}

// The RSDP's own checks, made here independently of the image.
const u8* report_rsdp(const boot_param_block& b) {
  const u64 rsdp = b.rsdp_location;
  emit(field("rsdp_addr").hex(rsdp));
  if (!rsdp || !mapped(rsdp, 36)) return nullptr;
  const u8* p = reinterpret_cast<const u8*>(rsdp);
  const char sig[] = "RSD PTR ";
  bool sig_ok = true;
  for (int i = 0; i < 8; ++i) sig_ok = sig_ok && p[i] == static_cast<u8>(sig[i]);
  emit(field("rsdp_signature").text(sig_ok ? "ok" : "bad"));
  const bool sum_ok = sum(p, 20) == 0 && (p[15] < 2 || sum(p, 36) == 0);
  emit(field("rsdp_checksum").text(sum_ok ? "ok" : "bad"));
  emit(field("rsdp_revision").dec(p[15]));
  return sig_ok && sum_ok ? p : nullptr;
}

const u8* find_srat(const u8* rsdp) {
  const bool x = rsdp[15] >= 2 && read<u64>(rsdp + 24);
  const u64 root = x ? read<u64>(rsdp + 24) : read<u32>(rsdp + 16);
  if (!root || !mapped(root, 36)) return nullptr;
  const u8* r = reinterpret_cast<const u8*>(root);
  const u32 len = read<u32>(r + 4);
  const usize step = x ? 8 : 4;
  for (usize off = 36; len >= 36 && off + step <= len && mapped(root, off + step); off += step) {
    const u64 t = x ? read<u64>(r + off) : read<u32>(r + off);
    if (t && mapped(t, 48) && read<u32>(reinterpret_cast<const u8*>(t)) == 0x54415253)  // "SRAT"
      return reinterpret_cast<const u8*>(t);
  }
  return nullptr;
}

// The hot-pluggable memory ranges of the SRAT, and whether [phys, end) touches one.
void report_srat(const u8* rsdp, u64 phys, u64 end) {
  const u8* srat = rsdp ? find_srat(rsdp) : nullptr;
  if (!srat) {
    emit(field("srat").text("none"));
    return;
  }
  const u32 len = read<u32>(srat + 4);
  u64 hotplug = 0;
  bool inside = false;
  for (u32 off = 48; off + 2 <= len;) {
    const u8* e = srat + off;
    if (e[1] == 0) break;
    if (e[0] == 1 && e[1] >= 32 && (read<u32>(e + 28) & 2)) {
      ++hotplug;
      emit(field("srat_hotplug").hex(read<u64>(e + 8)).text(",").hex(read<u64>(e + 16)));
      inside = inside || overlaps(phys, end - phys, read<u64>(e + 8), read<u64>(e + 16));
    }
    off += e[1];
  }
  emit(field("srat_hotplug_count").dec(hotplug));
  emit(field("placement_in_hotplug").text(inside ? "yes" : "no"));
}

}  // namespace

void report_placement(u64 phys, const u8* block) {
  const auto& b = *reinterpret_cast<const boot_param_block*>(block);
  const u64 end = phys + static_cast<u64>(_end - _text);
  emit(field("kernel_end").hex(end));

  // Inside one usable E820 range.
  bool in_ram = false;
  for (u64 i = 0; i < b.e820_range_count && i < e820_max_ranges; ++i) {
    const address_range_descriptor& e = b.e820_ranges[i];
    if (e.type == AddressRangeMemory && phys >= e.base_addr && end <= e.base_addr + e.length)
      in_ram = true;
  }
  emit(field("placement_in_ram").text(in_ram ? "yes" : "no"));

  // Clear of what the boot handed over. The image's own area matters only when the kernel
  // moved: at the default output the kernel is unpacked in place below the moved image.
  const u64 cmdline = b.header.cmdline_addr_lo | u64{b.cmdline_addr_hi} << 32;
  u64 cmdline_len = 0;
  if (cmdline && mapped(cmdline, 1)) {
    const char* s = reinterpret_cast<const char*>(cmdline);
    while (cmdline_len < 4096 && s[cmdline_len]) ++cmdline_len;
    ++cmdline_len;
  }
  const u64 initrd = b.header.initrd_addr_lo | u64{b.initrd_addr_hi} << 32;
  const u64 initrd_len = b.header.initrd_size_lo | u64{b.initrd_size_hi} << 32;
  emit(field("initrd").hex(initrd).text(",").hex(initrd_len));
  const u64 len = end - phys;
  const char* hit = nullptr;
  if (overlaps(phys, len, reinterpret_cast<u64>(block), sizeof b)) hit = "block";
  else if (overlaps(phys, len, cmdline, cmdline_len)) hit = "cmdline";
  else if (overlaps(phys, len, initrd, initrd_len)) hit = "initrd";
  else if (phys != default_output && overlaps(phys, len, default_output, b.header.unpack_footprint)) hit = "image";
  emit(field("placement_clear").text(hit ? hit : "yes"));

  report_srat(report_rsdp(b), phys, end);
}

}  // namespace probe
