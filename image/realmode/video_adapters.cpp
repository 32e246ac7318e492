// The display adapters: fixed VGA/EGA/CGA text modes, the modes a VESA BIOS lists, BIOS
// text modes found by trying them; their set-mode routines and the display's EDID block.
#include "image/realmode/block.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"
#include "image/realmode/rmstring.h"
#include "image/realmode/video.h"

extern "C" {
// Finds the modes each adapter offers and switches to the one chosen. A table pairs every adapter
// with a probe that builds its mode list and a routine that sets a mode, returning 0 on success.
// The VGA probe has to run before the BIOS scan, which depends on the adapter kind it stores. The
// VESA probe fills the controller block that switch_vbe_mode and read_edid_block read later.
// Set-mode routines leave the text size, the graphics flag and the wish to restore the screen in
// the shared video state.
alignas(4) u8 vbe_info_block[vbe_info_size];
// Holds the record of the mode queried last, so a reader must call vbe_mode_info for its own mode
// first.
alignas(4) u8 vbe_mode_info_block[vbe_mode_info_size];
video_state video;

// The probes address their own rows by index 0, 1 and 2, and menu positions follow this order.
// Unlisted numbers are accepted from 0x200 to 0x3FF for VESA and from 0x100 to 0x17F for BIOS.
video_adapter_entry video_adapter_table[video_adapter_count] = {
    {"VGA", switch_vga_text_mode, detect_vga_adapter, nullptr, 0, 0, 0, 0},
    {"VESA", switch_vbe_mode, enumerate_vbe_modes, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", switch_bios_listed_mode, enumerate_bios_text_modes, nullptr, 0, 1, 0x100, 0x80},
};
}

// Returns the BIOS's AX; the other result registers stay in bios_regs and must be read before the
// next call.
u16 int10(u16 ax, u16 bx, u16 cx) {
  bios_frame(ax, bx, cx);
  return call_bios(0x10);
}

u16 bios_data16(u16 off) {
  u16 v;
  read_fs_segment_bytes(&v, 0, off, 2);
  return v;
}

namespace {

// AL = 0x4F says the function is supported, AH = 0 that it succeeded.
constexpr u16 vbe_ok = 0x004F;

video_mode_entry cga_text_modes[] = {{0x0F00, 80, 25, 0}};
video_mode_entry ega_text_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
// 0x0F04 is left out because it is video_mode_keep. The low three bits of each id index
// vga_mode_steps.
video_mode_entry vga_text_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};

struct adapter_kind_info {
  const char* name;
  video_mode_entry* modes;
  u8 count;
};
const adapter_kind_info adapter_kinds[3] = {
    {"CGA/MDA/HGC", cga_text_modes, 1},
    {"EGA", ega_text_modes, 2},
    {"VGA", vga_text_modes, 7},
};

u16 info16(const u8* block, u16 off) {
  u16 v;
  __builtin_memcpy(&v, block + off, 2);
  return v;
}

// Mode entries made by the probes go on the real-mode heap, 2-byte aligned.
video_mode_entry* heap_mode_table() {
  // The returned address is where the first heap_add_mode will write, so nothing else may take
  // heap space until the list is complete.
  realmode_heap_next = u16((realmode_heap_next + 1) & ~1u);
  return static_cast<video_mode_entry*>(rm_near(realmode_heap_next));
}

// One entry is 8 bytes: 16 bytes of room take two, 7 take none. heap_add_mode does not check, so
// callers ask here first.
bool heap_has_entry_room() { return s32(realmode_heap_end) - s32(realmode_heap_next) > 7; }

void heap_add_mode(u16 id, u16 cols, u16 rows, u16 depth) {
  auto* e = static_cast<video_mode_entry*>(rm_near(realmode_heap_next));
  *e = {id, cols, rows, depth};
  realmode_heap_next = u16(realmode_heap_next + sizeof *e);
}

enum class vbe_kind : u8 { unusable, text, linear_graphics };

// ModeInfoBlock of a VBE mode into the cleared buffer, and what its attributes make it: a
// text mode (supported, BIOS output, not graphics) or a colour graphics mode with a linear
// framebuffer.
vbe_kind vbe_mode_info(u16 mode) {
  realmode_memset(vbe_mode_info_block, 0, sizeof vbe_mode_info_block);
  bios_frame(0x4F01, 0, mode).edi = rm_near_offset(vbe_mode_info_block);
  if (call_bios(0x10) != vbe_ok) return vbe_kind::unusable;
  u16 attributes = info16(vbe_mode_info_block, 0);
  // The mask tests supported, BIOS output and graphics: 0x07 is a text mode, while 0x9B has the
  // graphics bit and is not.
  if ((attributes & 0x15) == 0x05) return vbe_kind::text;
  // All of supported, colour, graphics and linear framebuffer are required: 0x9B passes, 0x1B
  // lacks bit 7 and is unusable.
  return (attributes & 0x99) == 0x99 ? vbe_kind::linear_graphics : vbe_kind::unusable;
}

// ModeInfoBlock fields as display_info takes them.
struct vbe_field {
  u8 to, from, size;
};
// The 8-byte row copies four pairs of mask size and position in one go, so those fields must stay
// adjacent in the block.
const vbe_field vbe_display_fields[] = {
    {blk::vbe_mode_attributes, 0x00, 2}, {blk::bytes_per_scanline, 0x10, 2},
    {blk::x_resolution, 0x12, 2},        {blk::y_resolution, 0x14, 2},
    {blk::bits_per_pixel, 0x19, 1},      {blk::number_of_image_pages, 0x1D, 1},
    {blk::phys_base_ptr_lo, 0x28, 4},    {blk::red_mask_size, 0x1F, 8},
};

// INT 10h sequences of the text modes (AX, BX, CX), each ended by an AX of 0xFFFF.
const u16 script_350_lines[] = {0x1201, 0x30, 0, 0x0003, 0, 0, 0xFFFF};
const u16 script_font_8x8[] = {0x1112, 0, 0, 0x1200, 0x20, 0, 0x1201, 0x34, 0,
                               0x0100, 0, 0x0607, 0xFFFF};
const u16 script_font_8x14[] = {0x1111, 0, 0, 0x1201, 0x34, 0, 0x0100, 0, 0x0B0C, 0xFFFF};

void run_script(const u16* s) {
  // The end mark is tested only in the AX place, so each script needs whole triples before it.
  for (; s[0] != 0xFFFF; s += 3) int10(s[0], s[1], s[2]);
}

// What each of the modes 0x0F00-0x0F07 needs beyond BIOS mode 3 (or 7), in this order.
enum : u8 { step_350 = 1, step_480 = 2, step_font8 = 4, step_font14 = 8, step_end480 = 16,
            step_end476 = 32 };
// The rows follow from scan lines over font height: 350 / 8 gives 43, 400 / 14 gives 28, 480 / 16
// gives 30, 476 / 14 gives 34 and 480 / 8 gives 60.
const u8 vga_mode_steps[8] = {0,
                              step_font8,
                              step_350 | step_font8,
                              step_font14,
                              0,
                              step_480 | step_end480,
                              step_480 | step_font14 | step_end476,
                              step_480 | step_font8 | step_end480};

void program_480_line_timing() {
  // Register 0x11 comes first because its value has bit 7 clear, which unlocks registers 6 and 7
  // for the writes after it.
  static const u8 crtc_values[][2] = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                                      {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
  u16 crtc = crtc_port_base();
  for (auto& r : crtc_values) vga_indexed_write(r[1], crtc, r[0]);
  u8 misc = realmode_port_hooks.read_byte(0x3CC);
  // Keeps the address and clock selection and sets both sync polarity bits, which tell the monitor
  // to show 480 lines. The register is read at 0x3CC but written at 0x3C2.
  realmode_port_hooks.write_byte(u8((misc & 0x0D) | 0xE2), 0x3C2);
}

void program_display_end(u16 lines) {
  u16 crtc = crtc_port_base();
  // 0x3E carries bit 8 of the end line and leaves bit 9 clear, so this suits ends from 256 to 511:
  // 479 is 0x1DF and 475 is 0x1DB.
  vga_indexed_write(0x3E, crtc, 0x07);
  vga_indexed_write(u8(lines - 1), crtc, 0x12);
}

}  // namespace

u16 crtc_port_base() { return (realmode_port_hooks.read_byte(0x3CC) & 1) ? 0x3D4 : 0x3B4; }

u8 vga_indexed_read(u16 port, u8 index) {
  realmode_port_hooks.write_byte(index, port);
  return realmode_port_hooks.read_byte(u16(port + 1));
}

void vga_indexed_write(u8 value, u16 port, u8 index) {
  // One word write puts the index in the port and the value in the next: 0x0C for register 0x11
  // goes out as 0x0C11.
  realmode_port_hooks.write_word(u16((value << 8) | index), port);
}

void probe_video_adapters(int unsafe) {
  if (video.probed[unsafe]) return;
  video.probed[unsafe] = 1;
  // The count is stored only after the probe returns, so a probe searching the table does not see
  // its own unfinished list.
  for (auto& a : video_adapter_table)
    if (a.unsafe == unsafe) a.mode_count = a.probe ? a.probe() : 0;
}

int video_mode_listed(u16 id) {
  for (auto& a : video_adapter_table)
    for (int i = 0; i < a.mode_count; i++)
      if (a.modes[i].id == id) return 1;
  return 0;
}

int detect_vga_adapter() {
  int10(0x1200, 0x10);
  blk::put16(blk::ega_info_bx, reg_lo16(bios_regs.ebx));
  u8 kind = 0;
  // A BIOS without this EGA call leaves BL at 0x10, which means kind 0.
  if (reg_lo8(bios_regs.ebx) != 0x10) {
    kind = 1;
    if (reg_lo8(int10(0x1A00)) == 0x1A) {
      kind = 2;
      blk::put8(blk::display_type, 1);
    }
  }
  video.adapter_kind = kind;
  video_adapter_table[0].name = adapter_kinds[kind].name;
  video_adapter_table[0].modes = adapter_kinds[kind].modes;
  return adapter_kinds[kind].count;
}

int switch_vga_text_mode(video_mode_entry* mode) {
  // A monochrome display in mode 7 stays there; otherwise mode 3 is the base the steps below build
  // on.
  int10(u16(reg_lo8(int10(0x0F00)) == 7 ? 7 : 3));
  video.screen_restore_wanted = 1;
  video.forced_text_cols = mode->cols;
  video.forced_text_rows = mode->rows;
  u8 steps = (mode->id >> 3) == (0x0F00 >> 3) ? vga_mode_steps[mode->id & 7] : 0;
  // This script sets mode 3 again, which reloads the default font, so it must precede the font
  // scripts.
  if (steps & step_350) run_script(script_350_lines);
  if (steps & step_480) program_480_line_timing();
  if (steps & step_font8) run_script(script_font_8x8);
  if (steps & step_font14) run_script(script_font_8x14);
  // Comes last because loading a font makes the BIOS recompute the display end.
  if (steps & (step_end480 | step_end476)) program_display_end(steps & step_end480 ? 480 : 476);
  return 0;
}

int enumerate_vbe_modes() {
  video_adapter_table[1].modes = heap_mode_table();
  bios_frame(0x4F00).edi = rm_near_offset(vbe_info_block);
  // Versions are compared as BCD words, so 1.2 (0x0102) is the lowest accepted. On refusal the
  // list stays empty.
  if (call_bios(0x10) != vbe_ok || realmode_memcmp(vbe_info_block, "VESA", 4) ||
      info16(vbe_info_block, 4) <= 0x0101)
    return 0;
  u16 list_off = info16(vbe_info_block, 0x0E), list_seg = info16(vbe_info_block, 0x10);
  int made = 0;
  // The list ends at 0xFFFF, or at the end of its segment when a BIOS forgets the end mark.
  for (u32 off = list_off; off + 1 <= 0xFFFF && heap_has_entry_room(); off += 2) {
    u16 number;
    read_fs_segment_bytes(&number, list_seg, u16(off), 2);
    if (number == 0xFFFF) break;
    // Ids are the number plus 0x200, so larger numbers would leave the range up to 0x3FF.
    if (number > 0x1FF) continue;
    vbe_kind kind = vbe_mode_info(number);
    const u8* mi = vbe_mode_info_block;
    // Graphics only as packed pixels or direct colour in one plane.
    bool packed = (mi[0x1B] == 4 || mi[0x1B] == 6) && mi[0x18] == 1;
    if (kind == vbe_kind::unusable || (kind == vbe_kind::linear_graphics && !packed)) continue;
    heap_add_mode(u16(number + 0x200), info16(mi, 0x12), info16(mi, 0x14),
                  kind == vbe_kind::text ? 0 : mi[0x19]);
    made++;
  }
  return made;
}

int switch_vbe_mode(video_mode_entry* mode) {
  u16 vbe = u16(mode->id - 0x200);
  // Also refreshes the record that the copy below reads; a number typed directly may never have
  // been probed.
  vbe_kind kind = vbe_mode_info(vbe);
  if (kind == vbe_kind::unusable) return -1;
  u8 graphics = kind == vbe_kind::linear_graphics;
  if (graphics) vbe |= 0x4000;  // linear framebuffer
  if (int10(0x4F02, vbe) != vbe_ok) return -1;
  video.vbe_graphics_active = graphics;
  if (!graphics) {
    video.forced_text_cols = mode->cols;
    video.forced_text_rows = mode->rows;
    video.screen_restore_wanted = 1;
    return 0;
  }
  const u8* mi = vbe_mode_info_block;
  blk::put8(blk::display_type, 0x23);
  for (auto& f : vbe_display_fields) {
    realmode_memcpy(blk::at(f.to), mi + f.from, f.size);
    if (f.size == 1) blk::put8(u16(f.to + 1), 0);  // a byte field widened
  }
  // The controller block counts memory in 64 KB units, so 256 means 16 MB.
  blk::put32(blk::framebuffer_size, info16(vbe_info_block, 0x12));
  if (mi[0x19] <= 8) {
    u8 dac = 6;
    // Capability bit 0 says the DAC can be switched. BH = 8 asks for 8 bits, but the width in the
    // answer is used, since the DAC may have kept 6.
    if ((vbe_info_block[0x0A] & 1) && int10(0x4F08, 0x0800) == vbe_ok)
      dac = reg_hi8(bios_regs.ebx);
    for (u16 i = 0; i < 4; i++) {
      // Overwrites the four size and position pairs copied above: each size becomes the DAC width,
      // each position 0.
      blk::put8(u16(blk::red_mask_size + 2 * i), dac);
      blk::put8(u16(blk::red_mask_size + 2 * i + 1), 0);
    }
  }
  // The protected-mode interface is optional: without it the mode still counts as set.
  if (int10(0x4F0A) == vbe_ok) {
    blk::put16(blk::vbe_pm_seg, bios_regs.es);
    blk::put16(blk::vbe_pm_off, reg_lo16(bios_regs.edi));
  }
  return 0;
}

int select_bios_video_mode(u8 mode) {
  int10(mode);
  // The mode-set call reports no status, so success is judged by reading the mode back.
  u8 now = reg_lo8(int10(0x0F00)) & 0x7F;
  video.screen_restore_wanted = 1;
  if (now == mode) return 0;
  u8 original = blk::get8(blk::bios_video_mode);
  // Returns to the recorded mode only if the failed attempt moved away from it.
  if (now != original) int10(original);
  return -1;
}

int switch_bios_listed_mode(video_mode_entry* mode) { return select_bios_video_mode(u8(mode->id)); }

int enumerate_bios_text_modes() {
  if (video.adapter_kind == 0) return 0;
  video_adapter_table[2].modes = heap_mode_table();
  int made = 0;
  for (u16 id = 0x114; id <= 0x17F && heap_has_entry_room(); id++) {
    // A successful try leaves the mode active, so the register and BIOS data reads below describe
    // it.
    if (video_mode_listed(id) || select_bios_video_mode(u8(id - 0x100))) continue;
    // A text mode: attribute and graphics controllers not in graphics, no cursor offset.
    if (vga_indexed_read(0x3C0, 0x10) & 1) continue;
    if (vga_indexed_read(0x3CE, 0x06) & 1) continue;
    if (vga_indexed_read(crtc_port_base(), 0x0F)) continue;
    heap_add_mode(id, bios_data16(0x44A), u16(rm_far_read8(0, 0x484) + 1), 0);
    made++;
  }
  // Each success left its mode set, so the scan ends by returning to the recorded one.
  select_bios_video_mode(blk::get8(blk::bios_video_mode));
  return made;
}

void read_edid_block() {
  // This fill remains as the block's content when no EDID is read.
  realmode_memset(blk::at(blk::edid_block), 0x13, 128);
  // The version is 0 when no VBE BIOS filled the block, so that case returns here too.
  if (info16(vbe_info_block, 4) < 0x0200) return;
  bios_frame(0x4F15, 0x00).es = 0;
  if (call_bios(0x10) != vbe_ok) return;
  bios_frame(0x4F15, 0x01).edi = rm_near_offset(blk::at(blk::edid_block));  // block 0
  call_bios(0x10);
}
