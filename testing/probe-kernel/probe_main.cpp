// The probe kernel's report: what it was handed and whether its own placement is sound, as
// `key=value` lines on COM1 between a begin and an end line; then it ends the run.
#include "image/format/types.h"
#include "testing/probe-kernel/entry_state.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/machine.h"
#include "testing/probe-kernel/probe_table.h"
#include "testing/probe-kernel/report_efi.h"
#include "testing/probe-kernel/report_efi_display.h"
#include "testing/probe-kernel/report_efi_paging.h"
#include "testing/probe-kernel/report_initrd.h"
#include "testing/probe-kernel/report_placement.h"
#include "testing/probe-kernel/report_seed_table.h"
#include "testing/probe-kernel/report_out.h"
#include "testing/probe-kernel/report_video.h"
#include "testing/probe-kernel/segments.h"
#include "testing/probe-kernel/report_paging.h"
#include "testing/probe-kernel/report_pci.h"
#include "testing/probe-kernel/report_security.h"
#include "testing/probe-kernel/serial.h"

// Checks how the running kernel was placed, prints the findings as report lines and exits the
// emulator with a pass or fail status. probe_main drives the order: memory is mapped and the
// serial port set up before the first line, then the relocated fields and the data table are
// checked, then the boot parameter block is read. The verdict rests on those two checks, the
// identity-map and segment reports, and the block being mapped; the other reports only print.
extern "C" const u64 probe_table[];
extern "C" const u64 probe_table_end[];

namespace probe {
namespace {

// The boot parameter block as this kernel reads it.
namespace block {
constexpr usize cmdline_addr_hi = 0x0C8;
constexpr usize e820_count = 0x1E8;
constexpr usize protocol_version = 0x206;
constexpr usize loader_type = 0x210;
constexpr usize cmdline_addr_lo = 0x228;
constexpr usize cmdline_max_len = 0x238;
constexpr usize e820_ranges = 0x2D0;
// An entry is a u64 base, a u64 length and a u32 type with no padding. A full table ends at 0x2D0
// + 128 * 20 = 0xCD0, below the records at 0xD00.
constexpr usize e820_entry_size = 20;
constexpr usize e820_capacity = 128;
constexpr usize ext_mem_88h_kib = 0x002;
constexpr usize bios_video_mode = 0x006;
constexpr usize text_cols = 0x007;
constexpr usize text_rows = 0x00E;
constexpr usize display_type = 0x00F;
constexpr usize mem_above_1m_kib = 0x1E0;
constexpr usize edd_count = 0x1E9;
constexpr usize mbr_signature_count = 0x1EA;
constexpr usize keyboard_shift_state = 0x1EB;
constexpr usize mbr_signatures = 0x290;
constexpr usize edd_records = 0xD00;
constexpr usize edd_record_size = 82;
constexpr usize edd_capacity = 6;
constexpr usize mbr_capacity = 16;
constexpr usize size = 4096;
}  // namespace block

constexpr u16 status_passed = 0;
constexpr u16 status_failed = 1;

template <typename T>
T read(const u8* p) {
  T v = 0;
  // Builds the value bytewise, lowest byte first, so a field needs no alignment; the second E820
  // entry, for one, starts at 0x2E4. Bytes 06 02 read as 0x0206.
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// The displacement in bytes as each kind of relocated field shows it. All four must agree, zero
// included; a kind that was not patched stands out.
struct displacements {
  s64 via64, via32s, via32, via_inv32;
  bool consistent() const { return via64 == via32s && via64 == via32 && via64 == via_inv32; }
};

// Each relocated field against what the linker wrote there, known from the anchors' distances
// from the kernel's start.
displacements measure(const probe_entry_state& st) {
  // Turns a running address into its link-time one. The distance from the kernel's start is the
  // same in both, so an anchor 0x3000 past st.phys gives PROBE_KERNEL_VIRT + 0x3000.
  auto linked = [&](u64 runtime) { return PROBE_KERNEL_VIRT + (runtime - st.phys); };
  displacements d;
  d.via64 = static_cast<s64>(st.field64 - linked(st.anchor64));
  d.via32s = static_cast<s64>(st.field32s - linked(st.anchor32s));
  // The field holds a 32-bit offset from PROBE_VIRT_AREA, so the difference is cut to 32 bits and
  // sign-extended: a displacement of -0x200000 appears as 0xFFE00000 and comes out negative again.
  d.via32 = static_cast<s32>(static_cast<u32>(st.field32 - (linked(st.anchor32) - PROBE_VIRT_AREA)));
  const u32 inv_linked = static_cast<u32>(PROBE_FIXED_TARGET - linked(st.place_inv32));
  // This field holds target minus place, so it shrinks as the kernel moves up. The operands are
  // therefore swapped: after a move by 0x200000 the field is 0x200000 below inv_linked, and the
  // result is +0x200000 like the others.
  d.via_inv32 = static_cast<s32>(inv_linked - static_cast<u32>(st.field_inv32));
  return d;
}

struct table_result {
  bool ok;
  u64 bytes;
  u64 first_bad;
};

table_result check_table() {
  const u64 words = static_cast<u64>(probe_table_end - probe_table);
  // A wrong length fails the check even if the words present match; first_bad then stays 0.
  table_result r{words * 8 == table_bytes, words * 8, 0};
  table_words expect;
  for (u64 i = 0; i < words; ++i) {
    if (probe_table[i] != expect.next()) {
      // The offset is in bytes: a mismatch in word 3 is reported as 0x18.
      r = {false, words * 8, i * 8};
      break;
    }
  }
  return r;
}

// Whether execute-disable is switched off in IA32_MISC_ENABLE (bit 34). The register exists
// on Intel processors only; elsewhere reading it would fault.
void report_xd_disable() {
  const cpuid_regs v = cpuid(0);
  // Leaf 0 returns the vendor string in the order b, d, c, here "GenuineIntel". The conditional
  // below evaluates rdmsr only when it matches.
  const bool intel = v.b == 0x756E6547 && v.d == 0x49656E69 && v.c == 0x6C65746E;
  constexpr u32 misc_enable = 0x1A0;
  constexpr u64 xd_disable = 1ull << 34;
  emit(field("xd_disabled").text(!intel ? "n/a" : rdmsr(misc_enable) & xd_disable ? "yes" : "no"));
}

void report_cmdline(const u8* b) {
  const u64 addr = read<u32>(b + block::cmdline_addr_lo) |
                   static_cast<u64>(read<u32>(b + block::cmdline_addr_hi)) << 32;
  u64 max = read<u32>(b + block::cmdline_max_len);
  // Zero or an oversized limit becomes 4095, which bounds both the mapping check and the length
  // handed to the printer.
  if (max == 0 || max > 4095) max = 4095;
  emit(field("cmdline_addr").hex(addr));
  // A null address prints an empty value; one outside the identity map is not read and leaves only
  // the address line.
  if (addr == 0)
    emit(field("cmdline"));
  else if (identity_mapped(addr, max))
    emit(field("cmdline").escaped(reinterpret_cast<const u8*>(addr), max));
}

void report_e820(const u8* b) {
  const u64 n = b[block::e820_count];
  emit(field("e820_count").dec(n));
  // The count is printed as found, but the walk stops at the table's capacity: a count of 200
  // prints 128 entries.
  for (u64 i = 0; i < n && i < block::e820_capacity; ++i) {
    const u8* e = b + block::e820_ranges + i * block::e820_entry_size;
    emit(field("e820_", i).hex(read<u64>(e)).text(",").hex(read<u64>(e + 8)).text(",").dec(read<u32>(e + 16)));
  }
}

// What the real-mode setup asked the BIOS (zero where another entry path left them).
void report_bios_queries(const u8* b) {
  u64 ram = 0;
  for (u64 i = 0; i < b[block::e820_count] && i < block::e820_capacity; ++i) {
    const u8* e = b + block::e820_ranges + i * block::e820_entry_size;
    if (read<u32>(e + 16) == 1) ram += read<u64>(e + 8);
  }
  emit(field("e820_ram_bytes").hex(ram));
  emit(field("mem_above_1m_kib").dec(read<u32>(b + block::mem_above_1m_kib)));
  emit(field("ext_mem_88h_kib").dec(read<u16>(b + block::ext_mem_88h_kib)));
  emit(field("keyboard_shift_state").hex(b[block::keyboard_shift_state]));
  emit(field("bios_video_mode").hex(b[block::bios_video_mode]));
  emit(field("text_geometry").dec(b[block::text_cols]).text("x").dec(b[block::text_rows]));
  emit(field("display_type").hex(b[block::display_type]));
  const u64 edd = b[block::edd_count];
  emit(field("edd_record_count").dec(edd));
  for (u64 i = 0; i < edd && i < block::edd_capacity; ++i)
    emit(field("edd_drive_", i).hex(b[block::edd_records + i * block::edd_record_size]));
  const u64 mbr = b[block::mbr_signature_count];
  emit(field("mbr_signature_count").dec(mbr));
  for (u64 i = 0; i < mbr && i < block::mbr_capacity; ++i)
    emit(field("mbr_signature_", i).hex(read<u32>(b + block::mbr_signatures + i * 4)));
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const probe_entry_state* st) {
  identity_map_memory(*st);
  serial_init();
  emit_text("probe-report-begin");

  const displacements d = measure(*st);
  const table_result t = check_table();
  bool passed = d.consistent() && t.ok;

  emit(field("phys_addr").hex(st->phys));
  emit(field("virt_addr").hex(st->virt_base));
  emit(field("virt_delta_64").signed_hex(d.via64));
  emit(field("virt_delta_32").signed_hex(d.via32s));
  emit(field("virt_delta_32u").signed_hex(d.via32));
  emit(field("virt_delta_inv32").signed_hex(d.via_inv32));
  emit(field("reloc_consistent").text(d.consistent() ? "yes" : "no"));
  emit(field("data_check").text(t.ok ? "ok" : "bad"));
  emit(field("data_bytes").hex(t.bytes));
  if (!t.ok) emit(field("data_first_bad").hex(t.first_bad));
  emit(field("interrupts").text(st->rflags & (1u << 9) ? "enabled" : "masked"));
  // CR4 bit 12 (LA57) selects five-level paging.
  emit(field("paging_levels").dec(st->cr4 & (1u << 12) ? 5 : 4));
  emit(field("block_addr").hex(st->block));
  // The report is the left operand so that it runs and prints even after an earlier check failed;
  // swapped, && would skip it. The segment report below relies on the same order.
  passed = report_identity_map() && passed;
  report_xd_disable();
  // The handed-over tables may lie in memory the kernel owns: read them before it writes there.
  if (identity_mapped(st->block, block::size)) {
    report_paging(*st, reinterpret_cast<const u8*>(st->block));
    report_efi_paging(reinterpret_cast<const u8*>(st->block), st->cr3);
  }
  passed = report_segments(*st) && passed;

  if (identity_mapped(st->block, block::size)) {
    const u8* b = reinterpret_cast<const u8*>(st->block);
    report_cmdline(b);
    report_e820(b);
    report_bios_queries(b);
    report_video(b);
    emit(field("loader_type").hex(b[block::loader_type]));
    emit(field("protocol_version").hex(read<u16>(b + block::protocol_version)));
    report_efi(b, st->phys);
    report_security(b);
    report_pci(b);
    report_seed_table(b);
    report_efi_display(b);
    report_initrd_digest(b);
    report_placement(st->phys, b);
  } else {
    passed = false;
  }

  emit_text("probe-report-end");
  // The emulator exits on this write, with 1 for a pass and 3 for a failure, so the end line must
  // go out first.
  outl(debug_exit_port, passed ? status_passed : status_failed);
  halt_forever();
}

}  // namespace probe
