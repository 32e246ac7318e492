/*
 * Checks the framebuffer described in the boot parameter block against the hardware. For an EFI
 * framebuffer it prints the description, looks up the display adapter and its memory windows over
 * PCI, compares the mode with the adapter's own registers where they answer, and finally writes a
 * test pattern. Drawing overwrites the range, so it requires that the range lie in one of those
 * windows and be identity-mapped. Results are only printed.
 */
#include "testing/probe-kernel/report_efi_display.h"

#include "image/format/param_block.h"
#include "testing/probe-kernel/identity_map.h"
#include "testing/probe-kernel/machine.h"
#include "testing/probe-kernel/report_out.h"

namespace probe {
namespace {

// PCI configuration mechanism 1.
u32 pci_read(u32 bus, u32 dev, u32 fn, u32 reg) {
  // Bit 31 enables the access and the low two register bits are dropped, so whole dwords are read:
  // bus 0, device 2, function 0, register 0x10 gives 0x80001010. The address must be written
  // before the data port is used.
  outl(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC));
  return inl(0xCFC);
}
void pci_write(u32 bus, u32 dev, u32 fn, u32 reg, u32 v) {
  outl(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC));
  outl(0xCFC, v);
}

struct bar_window {
  u64 base, size;
};

// The location and id are set only when found is true. A 64-bit BAR takes one entry in bars, not
// two.
struct display_adapter {
  bool found = false;
  u32 bus, dev, fn;
  u32 id;  // vendor in the low half, device in the high half
  bar_window bars[6];
  int bar_count = 0;
};

// The memory BARs of one function, sized with decoding switched off while all-ones is written.
void read_memory_bars(display_adapter& a) {
  const u32 command = pci_read(a.bus, a.dev, a.fn, 0x04);
  pci_write(a.bus, a.dev, a.fn, 0x04, command & ~0x3u);
  for (u32 i = 0; i < 6; ++i) {
    const u32 reg = 0x10 + i * 4;
    const u32 lo = pci_read(a.bus, a.dev, a.fn, reg);
    if (lo & 1) continue;  // I/O space
    const bool wide = ((lo >> 1) & 3) == 2;
    // A 64-bit BAR keeps its upper half in the next register, which the last of the six does not
    // have.
    const u32 hi = wide && i < 5 ? pci_read(a.bus, a.dev, a.fn, reg + 4) : 0;
    pci_write(a.bus, a.dev, a.fn, reg, ~0u);
    u64 mask = pci_read(a.bus, a.dev, a.fn, reg) & ~0xFu;
    pci_write(a.bus, a.dev, a.fn, reg, lo);
    if (wide && i < 5) {
      pci_write(a.bus, a.dev, a.fn, reg + 4, ~0u);
      mask |= u64{pci_read(a.bus, a.dev, a.fn, reg + 4)} << 32;
      pci_write(a.bus, a.dev, a.fn, reg + 4, hi);
    } else {
      // Ones in the upper half make the 64-bit negation below yield a 32-bit window's size: a
      // masked readback of 0xFF000000 becomes 0xFFFFFFFFFF000000, hence 0x1000000 bytes.
      mask |= 0xFFFFFFFF00000000ull;
    }
    const u64 base = (u64{hi} << 32 | lo) & ~0xFull;
    if (mask != 0xFFFFFFFFFFFFFFF0ull && (mask & 0xFFFFFFF0u))
      a.bars[a.bar_count++] = {base, ~mask + 1};
    if (wide) ++i;
  }
  pci_write(a.bus, a.dev, a.fn, 0x04, command);
}

// The first function of class "display controller".
display_adapter find_display_adapter() {
  display_adapter a;
  for (u32 bus = 0; bus < 256; ++bus)
    for (u32 dev = 0; dev < 32; ++dev)
      for (u32 fn = 0; fn < 8; ++fn) {
        const u32 id = pci_read(bus, dev, fn, 0);
        if ((id & 0xFFFF) == 0xFFFF) {
          // Without function 0 there is no device, while a gap among the higher functions does not
          // end the search.
          if (fn == 0) break;
          continue;
        }
        if (pci_read(bus, dev, fn, 0x08) >> 24 == 0x03) {
          a.found = true;
          a.bus = bus, a.dev = dev, a.fn = fn, a.id = id;
          read_memory_bars(a);
          return a;
        }
        // Bit 7 of the header type marks a multi-function device; without it functions 1 to 7 are
        // not probed.
        if (fn == 0 && !(pci_read(bus, dev, fn, 0x0C) >> 16 & 0x80)) break;
      }
  return a;
}

// The mode the display registers of the standard VGA's extensions hold.
struct dispi_mode {
  bool present;
  u32 x, y, bpp, virt_width, x_offset, y_offset;
  bool enabled;
};

u16 dispi(u16 index) {
  outw(0x1CE, index);
  return inw(0x1CF);
}

dispi_mode read_dispi() {
  const u16 id = dispi(0);
  // The low four bits are ignored, so 0xB0C0 to 0xB0CF all count as present.
  if ((id & 0xFFF0) != 0xB0C0) return {false, 0, 0, 0, 0, 0, 0, false};
  return {true, dispi(1), dispi(2), dispi(3), dispi(6), dispi(8), dispi(9), (dispi(4) & 1) != 0};
}

// Fills the described framebuffer with a pattern and reads it back: a range that is not
// display memory drops the writes.
bool draw_and_check(u64 base, u64 bytes) {
  auto* fb = reinterpret_cast<volatile u32*>(base);
  const u64 words = bytes / 4;
  // The OR keeps every written word nonzero, so memory that reads as zero cannot pass: word 0 is
  // 0x00808080, word 1 is 0x9EB7F9B1. Reading starts only after the whole range is written.
  for (u64 i = 0; i < words; ++i) fb[i] = static_cast<u32>(i * 0x9E3779B1u) | 0x00808080u;
  for (u64 i = 0; i < words; ++i)
    if (fb[i] != (static_cast<u32>(i * 0x9E3779B1u) | 0x00808080u)) return false;
  return true;
}

bool all_zero(const u8* p, usize n) {
  for (usize i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

void report_efi_display(const u8* b) {
  const auto& d = *reinterpret_cast<const display_info*>(b);
  emit(field("display_info_zero").text(all_zero(b, sizeof d) ? "yes" : "no"));
  if (d.display_type != display::type_efi_framebuffer) return;

  const u64 base = u64{d.phys_base_ptr_hi} << 32 | d.phys_base_ptr_lo;
  emit(field("efifb_geometry").dec(d.x_resolution).text("x").dec(d.y_resolution).text("x")
           .dec(d.bits_per_pixel));
  emit(field("efifb_base").hex(base));
  emit(field("efifb_size").dec(d.framebuffer_size));
  emit(field("efifb_line_bytes").dec(d.bytes_per_scanline));
  emit(field("efifb_layout").dec(d.red_mask_size).text(":").dec(d.red_field_position).text(",")
           .dec(d.green_mask_size).text(":").dec(d.green_field_position).text(",")
           .dec(d.blue_mask_size).text(":").dec(d.blue_field_position).text(",")
           .dec(d.rsvd_mask_size).text(":").dec(d.rsvd_field_position));
  emit(field("efifb_caps").hex(d.framebuffer_caps));
  emit(field("efifb_pages").dec(d.number_of_image_pages));

  const display_adapter a = find_display_adapter();
  bool in_bar = false;
  if (a.found) {
    emit(field("efifb_pci_id").hex(a.id & 0xFFFF).text(":").hex(a.id >> 16));
    for (int i = 0; i < a.bar_count; ++i) {
      const bar_window& w = a.bars[i];
      // Compares by subtraction so that no end address can overflow; the first two tests keep both
      // differences from wrapping. A 0x300000-byte framebuffer at the base of a 0x1000000-byte
      // window passes, as 0 <= 0xD00000.
      in_bar |= base >= w.base && d.framebuffer_size <= w.size && base - w.base <= w.size - d.framebuffer_size;
    }
  }
  emit(field("efifb_in_pci_bar").text(in_bar ? "yes" : "no"));

  const dispi_mode m = read_dispi();
  if (m.present) {
    emit(field("efifb_hw_mode").dec(m.x).text("x").dec(m.y).text("x").dec(m.bpp));
    // The line length follows from the virtual width, not the visible one: 1024 pixels at 32 bits
    // give 4096 bytes.
    const bool same = m.enabled && m.x == d.x_resolution && m.y == d.y_resolution &&
                      m.bpp == d.bits_per_pixel && m.x_offset == 0 && m.y_offset == 0 &&
                      m.virt_width * m.bpp / 8 == d.bytes_per_scanline;
    emit(field("efifb_matches_hw").text(same ? "yes" : "no"));
  }

  const bool drawable = in_bar && identity_mapped(base, d.framebuffer_size);
  // "bad" also covers a range that was not drawn to at all.
  emit(field("efifb_draw").text(drawable && draw_and_check(base, d.framebuffer_size) ? "ok" : "bad"));
}

}  // namespace probe
