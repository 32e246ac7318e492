// The probe kernel's report: what it was handed and whether its own placement is sound, as
// `key=value` lines on COM1 between a begin and an end line; then it ends the run.
#include "image/format/param_block.h"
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

// Maps memory, compares the kernel's relocated fields and its constant table with what the linker
// and a generator say they should hold, then prints facts from the boot block. One flag in
// probe_main gathers the verdict: agreeing displacements, an intact table, a complete identity
// map, sound segments and a reachable block. The remaining reports leave that flag alone. Mapping
// has to come first, because the block and the command line are read through the identity map, and
// the verdict leaves through the debug-exit port after the last line is sent.
extern "C" const u64 probe_table[];
extern "C" const u64 probe_table_end[];

namespace probe {
namespace {

// With the exit device's (status << 1) | 1, a pass ends the emulator with 1 and a failure with 3.
constexpr u16 status_passed = 0;
constexpr u16 status_failed = 1;

struct displacements {
  s64 via64, via32s, via32, via_inv32;
  // Compares the four with each other, so zero everywhere, a kernel that did not move, passes as
  // well. The three 32-bit routes can match via64 only while the displacement fits in 32 signed
  // bits.
  bool consistent() const { return via64 == via32s && via64 == via32 && via64 == via_inv32; }
};

// Each relocated field against what the linker wrote there, known from the anchors' distances
// from the kernel's start.
displacements measure(const probe_entry_state& st) {
  // Anchors are recorded as physical run-time addresses, so subtracting phys leaves an offset that
  // does not depend on where the kernel was loaded. An anchor 0x5000 past the start gives
  // 0xFFFFFFFF81005000.
  auto linked = [&](u64 runtime) { return PROBE_KERNEL_VIRT + (runtime - st.phys); };
  displacements d;
  d.via64 = static_cast<s64>(st.field64 - linked(st.anchor64));
  d.via32s = static_cast<s64>(st.field32s - linked(st.anchor32s));
  // The field was zero-extended, so the difference is cut to 32 bits and read as signed; otherwise
  // a downward move would show as a huge positive number.
  d.via32 = static_cast<s32>(static_cast<u32>(st.field32 - (linked(st.anchor32) - PROBE_VIRT_AREA)));
  const u32 inv_linked = static_cast<u32>(PROBE_FIXED_TARGET - linked(st.place_inv32));
  // The operands are swapped because the target stays put while the field moves: a move up by
  // 0x200000 lowers the stored value by 0x200000, and this order gives +0x200000 like the other
  // three.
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
  // A table of the wrong size fails even if each word matches; first_bad then stays 0.
  table_result r{words * 8 == table_bytes, words * 8, 0};
  table_words expect;
  for (u64 i = 0; i < words; ++i) {
    // The generator advances once per word, so words must be compared in order from the first. A
    // mismatch at i = 2 is reported as byte offset 16.
    if (probe_table[i] != expect.next()) {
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
  // CPUID leaf 0 returns the vendor string in EBX, EDX, ECX order.
  const bool intel = v.b == 0x756E6547 && v.d == 0x49656E69 && v.c == 0x6C65746E;
  constexpr u32 misc_enable = 0x1A0;
  constexpr u64 xd_disable = 1ull << 34;
  // The conditional keeps rdmsr from running on other vendors.
  emit(field("xd_disabled").text(!intel ? "n/a" : rdmsr(misc_enable) & xd_disable ? "yes" : "no"));
}

void report_cmdline(const boot_param_block& b) {
  const u64 addr = b.header.cmdline_addr_lo | u64{b.cmdline_addr_hi} << 32;
  u64 max = b.header.cmdline_max_len;
  // identity_map_memory maps 4096 bytes at this address, so the cap keeps the read inside them; a
  // length of 0 also becomes 4095, while 2047 stays.
  if (max == 0 || max > 4095) max = 4095;
  emit(field("cmdline_addr").hex(addr));
  // A null address prints a bare key, and an unmapped one prints no cmdline line at all.
  if (addr == 0)
    emit(field("cmdline"));
  else if (identity_mapped(addr, max))
    emit(field("cmdline").escaped(reinterpret_cast<const u8*>(addr), max));
}

void report_e820(const boot_param_block& b) {
  const u64 n = b.e820_range_count;
  // The count is printed as handed over, even when it exceeds the array; the loop below stops at
  // the array's end.
  emit(field("e820_count").dec(n));
  for (u64 i = 0; i < n && i < e820_max_ranges; ++i) {
    const address_range_descriptor& e = b.e820_ranges[i];
    emit(field("e820_", i).hex(e.base_addr).text(",").hex(e.length).text(",").dec(e.type));
  }
}

// What the real-mode setup asked the BIOS (zero where another entry path left them).
void report_bios_queries(const boot_param_block& b) {
  u64 ram = 0;
  for (u64 i = 0; i < b.e820_range_count && i < e820_max_ranges; ++i)
    if (b.e820_ranges[i].type == AddressRangeMemory) ram += b.e820_ranges[i].length;
  emit(field("e820_ram_bytes").hex(ram));
  emit(field("mem_above_1m_kib").dec(b.mem_above_1m_kib));
  emit(field("ext_mem_88h_kib").dec(b.display.ext_mem_88h_kib));
  emit(field("keyboard_shift_state").hex(b.keyboard_shift_state));
  emit(field("bios_video_mode").hex(b.display.bios_video_mode));
  emit(field("text_geometry").dec(b.display.text_cols).text("x").dec(b.display.text_rows));
  emit(field("display_type").hex(b.display.display_type));
  const u64 edd = b.edd_record_count;
  emit(field("edd_record_count").dec(edd));
  for (u64 i = 0; i < edd && i < edd_max_records; ++i)
    emit(field("edd_drive_", i).hex(b.edd_records[i].drive_number));
  const u64 mbr = b.mbr_signature_count;
  emit(field("mbr_signature_count").dec(mbr));
  for (u64 i = 0; i < mbr && i < mbr_signature_slots; ++i)
    emit(field("mbr_signature_", i).hex(b.mbr_signatures[i]));
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const probe_entry_state* st) {
  identity_map_memory(*st);
  serial_init();
  emit_text("probe-report-begin");

  // Taken before any report that may write to kernel memory.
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
  emit(field("paging_levels").dec(st->cr4 & (1u << 12) ? 5 : 4));
  emit(field("block_addr").hex(st->block));
  // The call stands left of && so that its lines are printed even after an earlier failure; the
  // same holds for report_segments.
  passed = report_identity_map() && passed;
  report_xd_disable();
  // The handed-over tables may lie in memory the kernel owns: read them before it writes there.
  if (identity_mapped(st->block, sizeof(boot_param_block))) {
    report_paging(*st, reinterpret_cast<const u8*>(st->block));
    report_efi_paging(reinterpret_cast<const u8*>(st->block), st->cr3);
  }
  passed = report_segments(*st) && passed;

  if (identity_mapped(st->block, sizeof(boot_param_block))) {
    const u8* b = reinterpret_cast<const u8*>(st->block);
    const auto& block = *reinterpret_cast<const boot_param_block*>(st->block);
    report_cmdline(block);
    report_e820(block);
    report_bios_queries(block);
    report_video(b);
    emit(field("loader_type").hex(block.header.loader_id));
    emit(field("protocol_version").hex(block.header.protocol_version));
    report_efi(b, st->phys);
    report_security(b);
    report_pci(b);
    report_seed_table(b);
    report_efi_display(b);
    report_initrd_digest(b);
    report_placement(st->phys, b);
  } else {
    // Without a readable block the run fails, but the end line is still sent.
    passed = false;
  }

  emit_text("probe-report-end");
  // Under the emulator this write does not return, so all output must precede it; elsewhere the
  // halt loop takes over.
  outl(debug_exit_port, passed ? status_passed : status_failed);
  halt_forever();
}

}  // namespace probe
