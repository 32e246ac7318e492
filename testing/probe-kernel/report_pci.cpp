/*
 * Reports PCI state from two sources: live configuration space, scanned for bridges on bus 0, and
 * the option-ROM records in the boot block's linked data chain. Both halves number what they find
 * from zero, put that index in the keys and finish with a count line. The bridge scan goes through
 * I/O ports, while the record walk reads physical memory and checks each range with
 * identity_mapped first.
 */
#include "testing/probe-kernel/report_pci.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/report_out.h"

namespace probe {
namespace {

// Configuration mechanism #1: an address at 0xCF8, the dword at 0xCFC.
constexpr u16 config_address = 0xCF8, config_data = 0xCFC;

void out32(u16 port, u32 v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
u32 in32(u16 port) {
  u32 v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

// The address write selects the dword that the data port then returns, so the two accesses must
// stay paired and in this order. Bit 31 enables the cycle: bus 0, device 3, function 0, offset
// 0x18 gives 0x80001818.
u32 config_read32(u32 bus, u32 dev, u32 fn, u32 offset) {
  out32(config_address, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (offset & 0xFC));
  return in32(config_data);
}
// Picks a half of the aligned dword: offset 0x0A reads the dword at 0x08 and shifts by 16. The
// offset must be even.
u16 config_read16(u32 bus, u32 dev, u32 fn, u32 offset) {
  return static_cast<u16>(config_read32(bus, dev, fn, offset) >> (8 * (offset & 2)));
}

constexpr u32 class_pci_bridge = 0x0604;
constexpr u16 command_bus_master = 0x0004;

constexpr u64 max_records = 64;
constexpr usize rom_header = 0x40;  // the record's header and the ROM's description before its bytes

template <typename T>
T read(const u8* p) {
  T v = 0;
  for (usize i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Prints only the low byte of v, which is why location() passes the segment twice, first shifted
// by 8: 0x1234 gives "12" and then "34".
report_line& hex2(report_line& l, u64 v) {
  const char two[3] = {"0123456789abcdef"[(v >> 4) & 0xF], "0123456789abcdef"[v & 0xF], 0};
  return l.text(two);
}
// seg:bus:dev.fn as "0000:00:03.0"
report_line& location(report_line& l, u64 seg, u64 bus, u64 dev, u64 fn) {
  hex2(hex2(l, seg >> 8), seg).text(":");
  hex2(l, bus).text(":");
  hex2(l, dev).text(".");
  return l.dec(fn);
}

void report_bridges() {
  u64 n = 0;
  for (u32 dev = 0; dev < 32; ++dev) {
    // The header type is byte 2 of this dword, and its bit 7 marks a multi-function device. An
    // absent device reads as all ones, so its eight functions are tried and each is skipped by the
    // vendor test below.
    const u32 fns = (config_read32(0, dev, 0, 0x0C) >> 16) & 0x80 ? 8 : 1;
    for (u32 fn = 0; fn < fns; ++fn) {
      if ((config_read32(0, dev, fn, 0) & 0xFFFF) == 0xFFFF) continue;
      if (config_read16(0, dev, fn, 0x0A) != class_pci_bridge) continue;
      const u16 command = config_read16(0, dev, fn, 0x04);
      const u32 secondary = (config_read32(0, dev, fn, 0x18) >> 8) & 0xFF;
      emit(location(field("pci_bridge_", n, ""), 0, 0, dev, fn));
      emit(field("pci_bridge_", n, "_command").hex(command));
      emit(field("pci_bridge_", n, "_bus_master").text(command & command_bus_master ? "set" : "clear"));
      emit(field("pci_bridge_", n, "_secondary_bus").dec(secondary));
      // The first device behind it, as vendor:device, and its own Command register.
      const u32 id = secondary ? config_read32(secondary, 0, 0, 0) : 0xFFFFFFFF;
      // A secondary bus of 0 leaves id at all ones and so reports "none"; probing it would read
      // bus 0 itself. An id of 0x56781234 prints as 0x1234:0x5678.
      report_line& l = field("pci_bridge_", n, "_device");
      if ((id & 0xFFFF) == 0xFFFF) {
        emit(l.text("none"));
      } else {
        emit(l.hex(id & 0xFFFF).text(":").hex(id >> 16));
        emit(field("pci_bridge_", n, "_device_command").hex(config_read16(secondary, 0, 0, 0x04)));
      }
      ++n;
    }
  }
  emit(field("pci_bridge_count").dec(n));
}

// FNV-1a, 64-bit: the scenario computes the same over the ROM file.
u64 fnv1a(const u8* p, u64 n) {
  u64 h = 0xcbf29ce484222325ull;
  for (u64 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

void report_rom_records(const u8* block) {
  constexpr usize record_header = sizeof(boot_data_record);
  u64 n = 0, addr = reinterpret_cast<const boot_param_block*>(block)->header.boot_data_head;
  // The limit counts records of every type, so a chain that loops back on itself still ends.
  for (u64 walked = 0; addr && walked < max_records; ++walked) {
    if (!identity_mapped(addr, record_header)) break;
    const auto& record = *reinterpret_cast<const boot_data_record*>(addr);
    const u8* r = reinterpret_cast<const u8*>(addr);
    const u32 len = record.payload_len;
    // The length must cover the fixed fields up to rom_header before they are read. Widening len
    // to 64 bits keeps the sum from wrapping.
    if (record.record_type == bd_pci_rom && len >= rom_header - record_header &&
        identity_mapped(addr, record_header + u64{len})) {
      const u64 rom_size = read<u64>(r + 0x18);
      emit(field("pci_rom_", n, "_vendor").hex(read<u16>(r + 0x10)));
      emit(field("pci_rom_", n, "_devid").hex(read<u16>(r + 0x12)));
      emit(location(field("pci_rom_", n, "_location"), read<u64>(r + 0x20), read<u64>(r + 0x28),
                    read<u64>(r + 0x30), read<u64>(r + 0x38)));
      emit(field("pci_rom_", n, "_rom_size").hex(rom_size));
      // rom_size comes from the record itself, so the ROM bytes are read only when it agrees with
      // the payload length, whose range was checked above. The minimum length test keeps this
      // subtraction from going below zero.
      const bool fits = rom_size == u64{len} + record_header - rom_header;
      emit(field("pci_rom_", n, "_payload_len_matches").text(fits ? "yes" : "no"));
      if (fits) {
        report_line& head = field("pci_rom_", n, "_head");
        for (u64 i = 0; i < 16 && i < rom_size; ++i) hex2(head, r[rom_header + i]);
        emit(head);
        emit(field("pci_rom_", n, "_fnv1a").hex(fnv1a(r + rom_header, rom_size)));
      }
      ++n;
    }
    addr = record.next_addr;
  }
  emit(field("pci_rom_count").dec(n));
}

}  // namespace

void report_pci(const u8* block) {
  report_bridges();
  report_rom_records(block);
}

}  // namespace probe
