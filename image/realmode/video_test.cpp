#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "image/realmode/test_support.h"
#include "image/realmode/video.h"

namespace {

// A scripted video BIOS with its keyboard and clock: a CGA, EGA or VGA, optionally with a
// VESA extension whose mode list and mode records the test chooses.
struct vbe_mode {
  u16 attributes, width, height;
  u8 planes, bpp, model;
};

struct scripted_display {
  int kind = 2;
  u8 mode = 3;
  std::set<u8> bios_modes = {3, 7};   // what AH=0 really sets
  std::map<u8, std::pair<u16, u8>> geometry = {{3, {80, 25}}, {7, {80, 25}}};
  bool vbe = false;
  u16 vbe_version = 0x0300;
  bool dac_switchable = false;
  int dac_width = -1;                   // BH the DAC switch answers with; -1: the width asked for
  bool edid = false;
  std::map<u16, vbe_mode> vbe_modes;
  std::vector<u16> vbe_list;            // written as is: the test adds the 0xFFFF end
  u16 list_seg = 0xC000, list_off = 0x0100;
  std::vector<u16> vbe_set;             // BX of each AX=0x4F02 call
  std::deque<int> keys;
  std::function<u8(u32 call)> rtc = [](u32 call) { return u8(call); };  // ticks every read
  u32 rtc_reads = 0;
  u8 cursor_row = 3, cursor_col = 7;
};

class video_test : public realmode_test {
 protected:
  scripted_display d;

  void SetUp() override {
    realmode_test::SetUp();
    d = {};
    auto& m = rm_machine();
    m.phys[0x44A] = 80;
    m.phys[0x484] = 24;
    m.phys[0x485] = 16;
    realmode_heap_end = 0xF000;
    bios_fake().service = [this](u8 v, const int_call_frame& in, int_call_frame& out) {
      serve(v, in, out);
    };
  }

  void set_bios_mode(u8 mode) {
    d.mode = mode;
    auto g = d.geometry[mode];
    rm_machine().phys[0x44A] = u8(g.first);
    rm_machine().phys[0x484] = u8(g.second - 1);
  }

  void serve(u8 v, const int_call_frame& in, int_call_frame& out) {
    u16 ax = reg_lo16(in.eax);
    u8 ah = reg_hi8(in.eax), bl = reg_lo8(in.ebx);
    if (v == 0x16) {
      // Keys are typed once the prompt waits (after its first clock read), so the
      // setup's flush of earlier keys does not eat them.
      bool typed = !d.keys.empty() && d.rtc_reads > 0;
      if (ah == 0x01) out.eflags = typed ? (out.eflags & ~eflags_zero) : (out.eflags | eflags_zero);
      if (ah == 0x00 && typed) {
        out.eax = u32(d.keys.front());
        d.keys.pop_front();
      }
      return;
    }
    if (v == 0x1A) {
      set_hi8(out.edx, d.rtc(d.rtc_reads++));
      return;
    }
    if (v != 0x10) return;
    if (ah == 0x00) {
      if (d.bios_modes.count(reg_lo8(in.eax) & 0x7F)) set_bios_mode(reg_lo8(in.eax) & 0x7F);
    } else if (ah == 0x0F) {
      out.eax = u32(d.geometry[d.mode].first << 8) | d.mode;
      out.ebx = 0;
    } else if (ah == 0x03) {
      out.ecx = 0x0607;
      out.edx = u32(d.cursor_row << 8) | d.cursor_col;
    } else if (ah == 0x02) {
      d.cursor_row = reg_hi8(in.edx);
      d.cursor_col = reg_lo8(in.edx);
    } else if (ax == 0x1200 && bl == 0x10) {
      if (d.kind >= 1) out.ebx = 0x0003;
    } else if (ax == 0x1A00) {
      if (d.kind == 2) out.eax = 0x001A;
    } else if (ax == 0x4F00 && d.vbe) {
      u8* info = static_cast<u8*>(bios_fake_memory(in.es, reg_lo16(in.edi)));
      std::memcpy(info, "VESA", 4);
      std::memcpy(info + 4, &d.vbe_version, 2);
      info[0x0A] = d.dac_switchable ? 1 : 0;
      std::memcpy(info + 0x0E, &d.list_off, 2);
      std::memcpy(info + 0x10, &d.list_seg, 2);
      u16 total = 256;
      std::memcpy(info + 0x12, &total, 2);
      for (size_t i = 0; i < d.vbe_list.size(); i++)
        std::memcpy(&rm_machine().phys[d.list_seg * 16u + u16(d.list_off + 2 * i)], &d.vbe_list[i], 2);
      out.eax = 0x004F;
    } else if (ax == 0x4F01 && d.vbe && d.vbe_modes.count(reg_lo16(in.ecx))) {
      const vbe_mode& m = d.vbe_modes[reg_lo16(in.ecx)];
      u8* mi = static_cast<u8*>(bios_fake_memory(in.es, reg_lo16(in.edi)));
      std::memcpy(mi, &m.attributes, 2);
      u16 line = u16(m.width * ((m.bpp + 7) / 8));
      std::memcpy(mi + 0x10, &line, 2);
      std::memcpy(mi + 0x12, &m.width, 2);
      std::memcpy(mi + 0x14, &m.height, 2);
      mi[0x18] = m.planes;
      mi[0x19] = m.bpp;
      mi[0x1B] = m.model;
      mi[0x1D] = 2;
      const u8 colours[8] = {5, 11, 6, 5, 5, 0, 0, 0};
      std::memcpy(mi + 0x1F, colours, 8);
      u32 base = 0xFD000000;
      std::memcpy(mi + 0x28, &base, 4);
      out.eax = 0x004F;
    } else if (ax == 0x4F02 && d.vbe && d.vbe_modes.count(reg_lo16(in.ebx) & 0x1FF)) {
      d.vbe_set.push_back(reg_lo16(in.ebx));
      out.eax = 0x004F;
    } else if (ax == 0x4F08 && d.vbe && d.dac_switchable && bl == 0x00) {
      out.eax = 0x004F;  // BH stays the width asked for, unless the DAC holds only fewer bits
      if (d.dac_width >= 0) out.ebx = (out.ebx & ~0xFF00u) | u32(d.dac_width) << 8;
    } else if (ax == 0x4F0A && d.vbe) {
      out.eax = 0x004F;
      out.es = 0xC000;
      out.edi = 0x1234;
    } else if (ax == 0x4F15 && d.vbe && d.edid) {
      if (bl == 0x01) {
        u8* block = static_cast<u8*>(bios_fake_memory(in.es, reg_lo16(in.edi)));
        for (int i = 0; i < 128; i++) block[i] = u8(i);
      }
      out.eax = 0x004F;
    }
  }

  static std::vector<u16> int10_calls(u32 ax) {
    std::vector<u16> out;
    for (auto& c : bios_fake_calls(0x10, ax)) out.push_back(reg_lo16(c.in.eax));
    return out;
  }
  static u16 block16(u16 off) { return blk::get16(off); }
  static std::vector<realmode_port_access> crtc_writes() {
    std::vector<realmode_port_access> words;
    for (auto& w : rm_machine().writes_to(0x3D4))
      if (w.width == 2) words.push_back(w);
    return words;
  }

  void with_vbe() {
    d.vbe = true;
    d.vbe_modes = {
        {0x101, {0x9B, 640, 480, 1, 8, 4}},    // linear packed-pixel 8 bpp
        {0x105, {0x9B, 1024, 768, 1, 8, 4}},
        {0x111, {0x9B, 640, 480, 1, 16, 6}},   // direct colour
        {0x108, {0x07, 80, 60, 0, 0, 0}},      // a VBE text mode
        {0x120, {0x1B, 800, 600, 1, 8, 4}},    // no linear framebuffer: not offered
        {0x121, {0x9B, 800, 600, 4, 4, 3}},    // planar: not offered
        {0x112, {0x9B, 640, 480, 1, 24, 6}},   // supported but not in the list
    };
    d.vbe_list = {0x101, 0x105, 0x111, 0x108, 0x120, 0x121, 0x130 /* no record */, 0x230,
                  0xFFFF};
  }
};

TEST_F(video_test, adapter_kind_names_tables_and_display_type) {
  struct kind_case {
    int kind;
    const char* name;
    int modes;
    u8 display_type;
    u16 second_mode_rows;  // 0: only one mode
  } cases[] = {{0, "CGA/MDA/HGC", 1, 0, 0}, {1, "EGA", 2, 0, 43}, {2, "VGA", 7, 1, 50}};
  for (auto& c : cases) {
    SetUp();
    d.kind = c.kind;
    probe_video_adapters(0);
    const auto& vga = video_adapter_table[0];
    EXPECT_STREQ(vga.name, c.name);
    EXPECT_EQ(vga.mode_count, c.modes);
    EXPECT_EQ(video.adapter_kind, c.kind);
    EXPECT_EQ(blk::get8(blk::display_type), c.display_type);
    EXPECT_EQ(blk::get16(blk::ega_info_bx), c.kind ? 0x0003 : 0x0010);
    if (c.second_mode_rows) {
      EXPECT_EQ(vga.modes[1].rows, c.second_mode_rows);
    }
    EXPECT_EQ(video_adapter_table[2].mode_count, 0);  // the unsafe probe waits for "scan"
    probe_video_adapters(0);
    EXPECT_EQ(bios_fake_calls(0x10, 0x1200).size(), 1u) << "the safe probe runs once";
  }
}

TEST_F(video_test, mode_numbers_choose_entries_positions_geometries_and_direct_ranges) {
  with_vbe();
  struct number_case {
    u16 number;
    int result;
    u16 forced_rows;     // text rows the set-mode routine announced (0: none)
    u16 vbe_set;         // BX of the VBE set-mode call, 0 when none
    int bios_sets;       // INT 10h AH=0 calls
  } cases[] = {
      {0xFFFF, 0, 25, 0, 1},      // normal: 0x0F00
      {0xFFFE, 0, 50, 0, 1},      // extended on a VGA: 80x50
      {0x0F04, 0, 0, 0, 0},       // keep: nothing is set
      {0x0001, 0, 50, 0, 1},      // menu position 1
      {0x3250, 0, 50, 0, 1},      // rows << 8 | columns
      {0x0F07, 0, 60, 0, 1},
      {0x0007, 0, 0, 0x4101, 0},  // position 7: the first VBE mode, linear
      {0x0305, 0, 0, 0x4105, 0},  // a listed VBE mode by its id
      {0x0308, 0, 60, 0x0108, 0}, // a VBE text mode: no linear bit
      {0x02F0, -1, 0, 0, 0},      // direct VBE number the BIOS refuses
      {0x0312, 0, 0, 0x4112, 0},  // direct VBE number of an unlisted mode
      {0x0107, 0, 0, 0, 1},       // direct BIOS mode 7
      {0x0113, -1, 0, 0, 1},      // BIOS mode 0x13 does not stick (and 3 is still set)
      {0x0F08, -1, 0, 0, 0},      // names no mode
  };
  for (auto& c : cases) {
    SetUp();
    with_vbe();
    probe_video_adapters(0);
    blk::put8(blk::bios_video_mode, 3);
    EXPECT_EQ(apply_video_mode(c.number), c.result) << std::hex << c.number;
    EXPECT_EQ(video.forced_text_rows, c.forced_rows) << std::hex << c.number;
    EXPECT_EQ(d.vbe_set.empty() ? 0 : d.vbe_set.back(), c.vbe_set) << std::hex << c.number;
    EXPECT_EQ(int(bios_fake_calls(0x10, 0x00).size()), c.bios_sets) << std::hex << c.number;
  }
}

TEST_F(video_test, vbe_list_walk_offers_usable_modes_and_stops_at_the_end_mark) {
  with_vbe();
  EXPECT_EQ(enumerate_vbe_modes(), 4);
  const auto* m = video_adapter_table[1].modes;
  const video_mode_entry expected[] = {
      {0x301, 640, 480, 8}, {0x305, 1024, 768, 8}, {0x311, 640, 480, 16}, {0x308, 80, 60, 0}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(m[i].id, expected[i].id);
    EXPECT_EQ(m[i].cols, expected[i].cols);
    EXPECT_EQ(m[i].rows, expected[i].rows);
    EXPECT_EQ(m[i].depth, expected[i].depth);
  }
  // 0x230 lies above 0x1FF: never asked about; nothing after the end mark is read.
  EXPECT_EQ(bios_fake_calls(0x10, 0x4F01).size(), 7u);
}

// A list without its end mark that runs to the end of its segment must not wrap to the
// segment's start and read on from there.
TEST_F(video_test, vbe_list_without_end_mark_stops_at_its_segment_end) {
  with_vbe();
  d.list_off = 0xFFF8;
  d.vbe_list = {0x101, 0x105, 0x111, 0x108};
  for (u32 i = 0; i < 0x100; i += 2) {  // what a wrapped walk would find next
    u16 more = 0x101;
    std::memcpy(&rm_machine().phys[0xC0000 + i], &more, 2);
  }
  EXPECT_EQ(enumerate_vbe_modes(), 4);
  EXPECT_EQ(bios_fake_calls(0x10, 0x4F01).size(), 4u);
}

TEST_F(video_test, vbe_walk_needs_version_and_heap_room) {
  struct walk_case {
    u16 version;
    u16 heap_room;
    int modes;
  } cases[] = {{0x0101, 0x1000, 0}, {0x0102, 0x1000, 4}, {0x0200, 16, 2}, {0x0200, 7, 0}};
  for (auto& c : cases) {
    SetUp();
    with_vbe();
    d.vbe_version = c.version;
    realmode_heap_next = 0x6000;
    realmode_heap_end = u16(0x6000 + c.heap_room);
    EXPECT_EQ(enumerate_vbe_modes(), c.modes) << std::hex << c.version << " " << c.heap_room;
    EXPECT_LE(realmode_heap_next, realmode_heap_end);
  }
}

TEST_F(video_test, vbe_graphics_mode_fills_the_framebuffer_record) {
  with_vbe();
  enumerate_vbe_modes();
  video_mode_entry e = {0x311, 640, 480, 16};
  EXPECT_EQ(switch_vbe_mode(&e), 0);
  EXPECT_EQ(video.vbe_graphics_active, 1);
  EXPECT_EQ(blk::get8(blk::display_type), 0x23);
  EXPECT_EQ(block16(blk::vbe_mode_attributes), 0x9B);
  EXPECT_EQ(block16(blk::x_resolution), 640);
  EXPECT_EQ(block16(blk::y_resolution), 480);
  EXPECT_EQ(block16(blk::bits_per_pixel), 16);
  EXPECT_EQ(block16(blk::bytes_per_scanline), 1280);
  EXPECT_EQ(block16(blk::number_of_image_pages), 2);
  EXPECT_EQ(blk::get32(blk::phys_base_ptr_lo), 0xFD000000u);
  EXPECT_EQ(blk::get32(blk::framebuffer_size), 256u);
  const u8 layout[8] = {5, 11, 6, 5, 5, 0, 0, 0};
  EXPECT_EQ(std::memcmp(blk::at(blk::red_mask_size), layout, 8), 0);
  EXPECT_EQ(block16(blk::vbe_pm_seg), 0xC000);
  EXPECT_EQ(block16(blk::vbe_pm_off), 0x1234);
  EXPECT_TRUE(bios_fake_calls(0x10, 0x4F08).empty());  // only palette modes ask for a DAC
}

// A palette mode's colour layout is the DAC width: 8 where the DAC can be switched (the
// standard's call: BL = 0 sets, BH = the width), else the 6 bits every VGA DAC has.
// A switchable DAC that answers with BH = 6 kept its 6 bits: the answer, not the request, counts.
TEST_F(video_test, palette_mode_layout_follows_the_dac_width) {
  struct dac_case {
    bool switchable;
    int answer;
    u8 width;
  } cases[] = {{false, -1, 6}, {true, -1, 8}, {true, 6, 6}};
  for (const auto& c : cases) {
    SetUp();
    with_vbe();
    d.dac_switchable = c.switchable;
    d.dac_width = c.answer;
    enumerate_vbe_modes();
    video_mode_entry e = {0x301, 640, 480, 8};
    EXPECT_EQ(switch_vbe_mode(&e), 0);
    const u8 w = c.width;
    const u8 layout[8] = {w, 0, w, 0, w, 0, w, 0};
    EXPECT_EQ(std::memcmp(blk::at(blk::red_mask_size), layout, 8), 0) << c.switchable << c.answer;
    auto dac = bios_fake_calls(0x10, 0x4F08);
    ASSERT_EQ(dac.size(), c.switchable ? 1u : 0u);
    if (c.switchable) {
      EXPECT_EQ(reg_lo16(dac[0].in.ebx), 0x0800);
    }
  }
}

TEST_F(video_test, vga_text_modes_program_fonts_timing_and_display_end) {
  struct text_case {
    u16 id;
    std::vector<u16> font_calls;  // AX of the INT 10h calls after the mode set
    int crtc_writes;
    u16 display_end;              // value written to register 0x12 last, 0 = none
  } cases[] = {
      {0x0F00, {}, 0, 0},
      {0x0F01, {0x1112, 0x1200, 0x1201, 0x0100}, 0, 0},
      {0x0F02, {0x1201, 0x0003, 0x1112, 0x1200, 0x1201, 0x0100}, 0, 0},
      {0x0F03, {0x1111, 0x1201, 0x0100}, 0, 0},
      {0x0F05, {}, 9, (480 - 1) & 0xFF},
      {0x0F06, {0x1111, 0x1201, 0x0100}, 9, (476 - 1) & 0xFF},
      {0x0F07, {0x1112, 0x1200, 0x1201, 0x0100}, 9, (480 - 1) & 0xFF},
  };
  for (auto& c : cases) {
    SetUp();
    video_mode_entry e = {c.id, 80, 25, 0};
    EXPECT_EQ(switch_vga_text_mode(&e), 0);
    std::vector<u16> after;
    bool past_set = false;
    for (auto& call : bios_fake().calls) {
      if (past_set) after.push_back(reg_lo16(call.in.eax));
      if (reg_lo16(call.in.eax) == 0x0003 && !past_set) past_set = true;
    }
    EXPECT_EQ(after, c.font_calls) << std::hex << c.id;
    auto w = crtc_writes();
    EXPECT_EQ(int(w.size()), c.crtc_writes) << std::hex << c.id;
    if (c.display_end) {
      EXPECT_EQ(w.back().value, u32(c.display_end << 8 | 0x12)) << std::hex << c.id;
    }
    EXPECT_EQ(video.screen_restore_wanted, 1);
  }
}

TEST_F(video_test, bit_15_reprograms_the_vertical_display_end) {
  probe_video_adapters(0);
  rm_machine().phys[0x485] = 8;
  u8 crtc[0x20] = {};
  crtc[0x11] = 0x8E;
  crtc[0x07] = 0xFF;
  u8 index = 0;
  rm_machine().port_in_override = [&](u16 port, u8* v) {
    if (port == 0x3CC) *v = 1;
    else if (port == 0x3D5) *v = crtc[index];
    else return false;
    return true;
  };
  // Index writes through write_byte are seen by the override only by their effect: keep it.
  auto hooks = realmode_port_hooks;
  static u8* index_ptr;
  index_ptr = &index;
  realmode_port_hooks.write_byte = [](u8 value, u16 port) {
    if (port == 0x3D4) *index_ptr = value;
    realmode_port_write_byte(value, port);
  };
  EXPECT_EQ(apply_video_mode(0x8F01), 0);  // 80x50 with 8-line characters: 399 lines
  realmode_port_hooks = hooks;
  auto w = crtc_writes();
  ASSERT_GE(w.size(), 3u);
  const u32 end = 399;
  EXPECT_EQ(w[w.size() - 3].value, u32((0x8E & 0x7F) << 8 | 0x11));
  EXPECT_EQ(w[w.size() - 2].value, u32((end & 0xFF) << 8 | 0x12));
  EXPECT_EQ(w[w.size() - 1].value, u32(((0xFF & 0xBD) | ((end >> 7) & 2) | ((end >> 3) & 0x40)) << 8 | 0x07));
}

TEST_F(video_test, bios_scan_lists_working_text_modes_and_ends_in_the_first_mode) {
  d.bios_modes = {3, 7, 0x14, 0x15, 0x20};
  d.geometry[0x14] = {132, 25};
  d.geometry[0x15] = {132, 43};
  d.geometry[0x20] = {80, 30};
  rm_machine().port_in_override = [this](u16 port, u8* v) {
    if (port == 0x3C1) *v = d.mode == 0x20 ? 1 : 0;  // 0x20 is a graphics mode
    else if (port == 0x3CF || port == 0x3D5) *v = 0;
    else if (port == 0x3CC) *v = 1;
    else return false;
    return true;
  };
  probe_video_adapters(0);
  blk::put8(blk::bios_video_mode, 3);
  probe_video_adapters(1);
  const auto& bios = video_adapter_table[2];
  ASSERT_EQ(bios.mode_count, 2);
  EXPECT_EQ(bios.modes[0].id, 0x114);
  EXPECT_EQ(bios.modes[0].cols, 132);
  EXPECT_EQ(bios.modes[1].rows, 43);
  EXPECT_EQ(d.mode, 3) << "the scan ends in the mode it started in";
  size_t sets = bios_fake_calls(0x10, 0x00).size();
  probe_video_adapters(1);
  EXPECT_EQ(bios_fake_calls(0x10, 0x00).size(), sets) << "the unsafe probe runs once";
}

TEST_F(video_test, scan_is_refused_on_cga) {
  d.kind = 0;
  probe_video_adapters(0);
  probe_video_adapters(1);
  EXPECT_EQ(video_adapter_table[2].mode_count, 0);
}

TEST_F(video_test, edid_is_read_only_from_a_vbe_2_bios_that_answers) {
  struct edid_case {
    bool vbe;
    u16 version;
    bool edid;
    bool read;
  } cases[] = {{false, 0, false, false}, {true, 0x0102, true, false},
               {true, 0x0200, false, false}, {true, 0x0300, true, true}};
  for (auto& c : cases) {
    SetUp();
    d.vbe = c.vbe;
    d.vbe_version = c.version;
    d.edid = c.edid;
    probe_video_adapters(0);
    read_edid_block();
    const u8* e = blk::at(blk::edid_block);
    for (int i = 0; i < 128; i++) ASSERT_EQ(e[i], c.read ? u8(i) : 0x13) << i;
    auto calls = bios_fake_calls(0x10, 0x4F15);
    if (c.vbe && c.version >= 0x0200) {
      ASSERT_GE(calls.size(), 1u);
      EXPECT_EQ(calls[0].in.es, 0);
      EXPECT_EQ(reg_lo8(calls[0].in.ebx), 0);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// The whole step: the loader's number, the screen kept, the number written back.
class video_setup_test : public video_test {
 protected:
  void SetUp() override {
    video_test::SetUp();
    blk::put8(blk::load_mode_flags, 0x81);
    realmode_heap_next = realmode_heap_end = rm_machine().image_end;
    realmode_heap_end = 0xF000;
    d.geometry[3] = {80, 25};
    for (u32 i = 0; i < 80 * 25; i++) {
      u16 cell = u16(0x1700 | ('A' + i / 80 % 26));  // row y holds letter y
      std::memcpy(&rm_machine().phys[0xB8000 + 2 * i], &cell, 2);
    }
  }
  static u16 cell(u32 row, u32 col) {
    u16 v;
    std::memcpy(&v, &rm_machine().phys[0xB8000 + 2 * (row * blk::get8(blk::text_cols) + col)], 2);
    return v;
  }
  // The BIOS's own geometry after a set-mode call; text modes of the VGA table announce theirs.
  void run(u16 request) {
    blk::put16(blk::video_mode_request, request);
    video_mode_setup();
  }
};

TEST_F(video_setup_test, normal_request_restores_the_screen_and_stays_normal) {
  d.cursor_row = 40;  // beyond the 25 rows: moved to the last one
  run(0xFFFF);
  EXPECT_EQ(blk::get16(blk::video_mode_request), 0xFFFF);
  EXPECT_EQ(blk::get8(blk::text_cols), 80);
  EXPECT_EQ(blk::get8(blk::text_rows), 25);
  EXPECT_EQ(cell(0, 0), 0x1700 | 'A');
  EXPECT_EQ(cell(24, 79), 0x1700 | 'Y');
  EXPECT_EQ(d.cursor_row, 24);
  EXPECT_EQ(d.cursor_col, 7);
  EXPECT_EQ(bios_fake().screen, "");
}

TEST_F(video_setup_test, larger_text_mode_keeps_saved_rows_and_blanks_the_rest) {
  run(0x0F01);  // 80x50
  EXPECT_EQ(blk::get8(blk::text_rows), 50);
  EXPECT_EQ(cell(24, 0), 0x1700 | 'Y');
  EXPECT_EQ(cell(25, 0), 0x0720);
  EXPECT_EQ(cell(49, 79), 0x0720);
  EXPECT_EQ(blk::get16(blk::video_mode_request), 0x0F01);
}

TEST_F(video_setup_test, no_heap_room_means_no_copy_and_no_restore) {
  realmode_heap_end = u16(realmode_heap_next + 2 * 80 * 25 + 511);
  rm_machine().phys[0xB8000] = 'Z';
  run(0x0F01);
  EXPECT_EQ(video.saved_screen, 0);
  EXPECT_EQ(rm_machine().phys[0xB8000], 'Z');  // untouched
}

TEST_F(video_setup_test, undefined_number_asks_and_a_blank_keeps_the_mode) {
  d.keys = {'x', ' '};
  run(0x0F08);
  EXPECT_EQ(bios_fake().screen,
            "Undefined video mode number: f08\r\n"
            "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
            "\a");
  EXPECT_EQ(blk::get16(blk::video_mode_request), 0x0F04);
  EXPECT_TRUE(bios_fake_calls(0x10, 0x00).empty()) << "the current mode stays";
}

TEST_F(video_setup_test, prompt_times_out_after_thirty_clock_changes) {
  run(0xFFFD);
  EXPECT_EQ(blk::get16(blk::video_mode_request), 0x0F04);
  EXPECT_EQ(d.rtc_reads, 31u);  // the first read, then 30 changes
}

// A clock whose seconds never change must still end the wait.
TEST_F(video_setup_test, frozen_clock_still_times_out) {
  d.rtc = [](u32) { return u8(0x42); };
  bios_fake().log_calls = false;
  run(0xFFFD);
  EXPECT_EQ(blk::get16(blk::video_mode_request), 0x0F04);
  EXPECT_GT(d.rtc_reads, 1000u);
}

TEST_F(video_setup_test, menu_lists_modes_and_takes_a_key_typed) {
  d.keys = {13, 'a', 13};
  with_vbe();
  run(0xFFFD);
  const std::string& s = bios_fake().screen;
  EXPECT_NE(s.find("Mode: Resolution:  Type: \r\n"), std::string::npos) << s;
  EXPECT_NE(s.find("0 F00   80x25      VGA   \r\n"), std::string::npos) << s;
  EXPECT_NE(s.find("6 F07   80x60      VGA   \r\n"), std::string::npos) << s;
  EXPECT_NE(s.find("7 301  640x480x8   VESA  \r\n"), std::string::npos) << s;
  EXPECT_NE(s.find("a 308   80x60      VESA  \r\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Enter a video mode or \"scan\" to scan for additional modes: a\r\n"),
            std::string::npos) << s;
  EXPECT_EQ(blk::get16(blk::video_mode_request), 0x000A);
  EXPECT_EQ(d.vbe_set, std::vector<u16>{0x0108});  // position 10: the VBE text mode
}

// A VBE mode whose record gives no width is not listed: it takes no menu position and no key,
// so the listed mode after it has the position the one before it would otherwise pass on.
TEST_F(video_setup_test, unlisted_entry_before_a_listed_one_takes_no_position) {
  with_vbe();
  d.vbe_modes[0x102] = {0x9B, 0, 600, 1, 8, 4};
  d.vbe_list.insert(d.vbe_list.begin(), 0x102);
  d.keys = {13, '7', 13};
  run(0xFFFD);
  const std::string& s = bios_fake().screen;
  ASSERT_EQ(video_adapter_table[1].modes[0].id, 0x302);  // listed first, unlisted
  EXPECT_NE(s.find("6 F07   80x60      VGA   \r\n7 301  640x480x8   VESA  \r\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("302"), std::string::npos) << s;
  EXPECT_EQ(d.vbe_set, std::vector<u16>{0x4101});
}

TEST_F(video_setup_test, menu_input_edits_and_folds_letters_past_f) {
  struct input_case {
    std::deque<int> keys;
    u16 request;
  } cases[] = {
      {{13, '1', 13}, 0x0001},                 // position 1: 80x50
      {{13, '8', 'f', '0', '1', '5', 13}, 0x8F01},  // a fifth character is ignored
      {{13, 8, '3', '2', '2', 8, '5', '0', 13}, 0x3250},  // Backspace, also at an empty input
      {{13, 13}, 0x0F04},                       // empty input keeps the mode
  };
  for (auto& c : cases) {
    SetUp();
    d.keys = c.keys;
    run(0xFFFD);
    EXPECT_EQ(blk::get16(blk::video_mode_request), c.request);
  }
}

TEST_F(video_setup_test, scan_adds_bios_modes_and_three_columns_past_nineteen) {
  d.bios_modes = {3, 7};
  for (u8 m = 0x14; m < 0x14 + 13; m++) {
    d.bios_modes.insert(m);
    d.geometry[m] = {u16(90 + m), 25};
  }
  rm_machine().port_in_override = [](u16 port, u8* v) {
    if (port == 0x3C1 || port == 0x3CF || port == 0x3D5) *v = 0;
    else if (port == 0x3CC) *v = 1;
    else return false;
    return true;
  };
  d.keys = {13, 's', 'c', 'a', 'n', 13, 13};
  run(0xFFFD);
  const std::string& s = bios_fake().screen;
  // 7 modes: one per line; after the scan 7 + 13 = 20: three per line.
  EXPECT_NE(s.find("Mode: Resolution:  Type: \r\n0 F00"), std::string::npos) << s;
  EXPECT_NE(s.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: "),
            std::string::npos) << s;
  EXPECT_NE(s.find("g 11D  119x25      BIOS  "), std::string::npos) << s;
  EXPECT_EQ(video_adapter_table[2].mode_count, 13);
}

}  // namespace
