/*
 * Checks the setup's main sequence against a fake machine and a fake BIOS. The first tests call
 * single steps: frame preparation, console output and the heap limit. The flow tests place a
 * header in the setup segment, install a BIOS service that answers by vector and AX, and run
 * realmode_main until an exception ends it, either on entering protected mode or on halting.
 * Results are then read from the parameter block, the screen and serial text and the log of BIOS
 * calls.
 */
#include <algorithm>

#include "image/realmode/cpu.h"
#include "image/realmode/test_support.h"

namespace {

class main_test : public realmode_test {};

TEST_F(main_test, frame_init_sets_carry_and_segments) {
  int_call_frame f;
  // A nonzero fill makes a field that the init skips show up in the checks below.
  std::memset(&f, 0xA5, sizeof f);
  int_call_frame_init(&f);
  EXPECT_EQ(f.eflags, 1u);
  EXPECT_EQ(f.ds, rm_machine().ds);
  EXPECT_EQ(f.es, rm_machine().ds);
  EXPECT_EQ(f.fs, rm_machine().fs);
  EXPECT_EQ(f.gs, rm_machine().gs);
  EXPECT_EQ(f.eax | f.ebx | f.ecx | f.edx | f.esi | f.edi | f.ebp | f.esp_slot, 0u);
}

TEST_F(main_test, line_feed_reaches_screen_and_serial_as_cr_lf) {
  realmode_serial_port = 0x3F8;
  realmode_console_write("a\nb");
  EXPECT_EQ(bios_fake().screen, "a\r\nb");
  EXPECT_EQ(serial_out(), "a\r\nb");
  auto tty = bios_fake_calls(0x10, 0x0E);
  ASSERT_EQ(tty.size(), 4u);
  EXPECT_EQ(tty[0].in.ebx, 7u);
  EXPECT_EQ(tty[0].in.ecx, 1u);
}

TEST_F(main_test, serial_output_gives_up_waiting_after_65535_status_reads) {
  realmode_serial_port = 0x2F8;
  rm_machine().port_in_override = [](u16 port, u8* v) {
    // 0x2FD is the status port, 0x2F8 + 5; answering 0 there keeps the transmitter busy for good.
    if (port != 0x2FD) return false;
    *v = 0;
    return true;
  };
  realmode_console_write_char('x');
  u32 status_reads = 0;
  for (auto& a : rm_machine().port_log) status_reads += (!a.width && a.port == 0x2FD);
  EXPECT_EQ(status_reads, 65535u);
  EXPECT_GE(rm_machine().pauses, 65534u);
  EXPECT_EQ(serial_out(0x2F8), "x");
}

TEST_F(main_test, heap_end_from_limit_and_stack) {
  // The candidates are limit + 0x200 and sp - 0x400; the smaller wins and is raised to the image
  // end, 0x59E0, if below it. The first case gives min(0x9200, 0x9100) = 0x9100. Limit 0xFE00 sums
  // to 0x10000, which 16 bits would turn into 0. Stack pointer 0x0300 gives -0x100 and limit
  // 0x1000 gives 0x1200, both raised to 0x59E0.
  struct heap_case {
    u8 flags;
    u16 limit;
    u16 sp;
    u16 end;
  } cases[] = {
      {0x81, 0x9000, 0x9500, 0x9100},  // the 1 KiB stack reserve wins
      {0x81, 0x9000, 0xF000, 0x9200},
      {0x81, 0xFE00, 0xFFFC, 0xFBFC},  // limit + 0x200 passes 16 bits
      {0x81, 0xFFFF, 0xFFFC, 0xFBFC},
      {0x81, 0x9000, 0x0300, 0x59E0},  // stack pointer below 1 KiB: empty heap
      {0x81, 0x1000, 0x9000, 0x59E0},  // limit inside the setup: empty heap
      {0x81, 0x5800, 0x9000, 0x5A00},
      {0x01, 0x9000, 0xF000, 0x59E0},  // no heap from this loader
  };
  for (auto& c : cases) {
    // googletest runs SetUp once per test, so each table row calls it again to start afresh from
    // the fixture's state.
    SetUp();
    blk::put8(blk::load_mode_flags, c.flags);
    blk::put16(blk::realmode_heap_limit, c.limit);
    rm_machine().sp = c.sp;
    realmode_set_heap_end();
    EXPECT_EQ(realmode_heap_end, c.end) << std::hex << c.limit << " " << c.sp;
    const char* warning = "WARNING: Ancient bootloader, some functionality may be limited!\r\n";
    EXPECT_EQ(bios_fake().screen, c.flags & 0x80 ? "" : warning);
  }
}

// A setup segment with a header, a 64-bit CPU and a BIOS that answers the main steps.
class main_flow_test : public realmode_test {
 protected:
  void SetUp() override {
    realmode_test::SetUp();
    auto& m = rm_machine();
    // The array starts at header offset 0x1F1, hence the subtraction in the indexes below; its
    // 0x7B bytes reach up to 0x26C.
    u8 header[0x7B] = {};
    header[0] = 39;
    std::memcpy(header + 0x202 - 0x1F1, "HdrS", 4);
    header[0x211 - 0x1F1] = 0x81;
    u16 limit = 0x9800;
    std::memcpy(header + 0x224 - 0x1F1, &limit, 2);
    u32 entry = 0x100000;
    std::memcpy(header + 0x214 - 0x1F1, &entry, 4);
    u16 move = 0x8000;
    std::memcpy(header + 0x212 - 0x1F1, &move, 2);
    m.put_setup(0x1F1, header, sizeof header);
    m.sp = 0x9C00;
    m.a20 = true;
    m.cpuid[0] = {0xD, 0x756E6547, 0x6C65746E, 0x49656E69};
    m.cpuid[1] = {0x000306A9, 0, 0, 0x07008161};
    // Leaf 0x80000000 reports the highest extended leaf, and bit 29 of EDX in leaf 0x80000001 is
    // long mode.
    m.cpuid[0x80000000].eax = 0x80000008;
    m.cpuid[0x80000001].edx = 1u << 29;
    m.phys[0x44A] = 80;
    m.phys[0x484] = 24;
    m.phys[0x485] = 16;
    // A request that matches no branch leaves the reply as it came, so carry stays set and the
    // setup sees a failure.
    bios_fake().service = [](u8 v, const int_call_frame& in, int_call_frame& out) {
      u16 ax = reg_lo16(in.eax);
      if (v == 0x15 && in.eax == 0xE820) {
        static const u8 ranges[2][20] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFC, 9, 0, 0, 0, 0, 0, 1},
                                         {0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0xF0, 7, 0, 0, 0, 0, 1}};
        std::memcpy(bios_fake_memory(in.es, in.edi), ranges[in.ebx], 20);
        out.eax = 0x534D4150;
        // EBX 1 asks for the second range and EBX 0 ends the list, so ranges is indexed with 0 and
        // then 1.
        out.ebx = in.ebx ? 0 : 1;
        bios_succeed(out);
      } else if (v == 0x15 && ax == 0xE801) {
        out.eax = out.ecx = 0x3C00;
        out.ebx = out.edx = 0x1EF0;
        bios_succeed(out);
      } else if (v == 0x15 && reg_hi8(in.eax) == 0x88) {
        out.eax = 0xFFFF;
      } else if (v == 0x15 && ax == 0xE980) {
        out.eax = 0x11, out.ebx = 0x22, out.ecx = 0x33, out.edx = 0x44;  // carry stays set
      } else if (v == 0x16 && reg_hi8(in.eax) == 0x02) {
        out.eax = 0x0220;
      } else if (v == 0x10 && ax == 0x1200) {
        out.ebx = 0x0003;
      } else if (v == 0x10 && ax == 0x1A00) {
        out.eax = 0x1A;
      } else if (v == 0x10 && reg_hi8(in.eax) == 0x0F) {
        out.eax = 0x5003;
      } else if (v == 0x10 && reg_hi8(in.eax) == 0x03) {
        out.ecx = 0x0607;
        out.edx = 0x0C05;
      }
    };
  }
  // A key has the vector in its high half and AX in its low half, so int 0x15 with AX 0xE820
  // becomes 0x15E820. Teletype calls are left out because every printed character makes one.
  static std::vector<u32> call_order() {
    std::vector<u32> out;
    for (auto& c : bios_fake().calls)
      if (!(c.vector == 0x10 && reg_hi8(c.in.eax) == 0x0E))
        out.push_back(c.vector << 16 | reg_lo16(c.in.eax));
    return out;
  }
};

TEST_F(main_flow_test, runs_every_step_then_enters_protected_mode) {
  set_cmdline("edd=skip", 0x20000);
  u32 line = 0x20000;
  // copy_header overwrites the block's command-line field from the setup segment, so the address
  // has to be there too.
  rm_machine().put_setup(0x228, &line, 4);  // the loader's command-line field
  EXPECT_THROW(realmode_main(), realmode_entered_pm);
  auto& m = rm_machine();

  EXPECT_EQ(std::memcmp(blk::at(0x1F1), &m.setup_segment[0x1F1], 0x7B), 0);
  EXPECT_EQ(blk::get8(blk::e820_range_count), 2);
  EXPECT_EQ(blk::get32(blk::mem_above_1m_kib), 0x3C00u + 0x1EF0u * 64);
  EXPECT_EQ(blk::get16(blk::ext_mem_88h_kib), 0xFFFF);
  EXPECT_EQ(blk::get8(blk::keyboard_shift_state), 0x20);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(blk::get32(u16(blk::bios_e980_result + 4 * i)), 0x11u * (i + 1));
  EXPECT_EQ(blk::get8(blk::text_cols), 80);
  EXPECT_EQ(blk::get8(blk::text_rows), 25);
  EXPECT_EQ(blk::get8(blk::bios_video_mode), 3);
  EXPECT_EQ(blk::get8(blk::display_type), 1);
  EXPECT_EQ(blk::get8(blk::cursor_col), 5);
  EXPECT_EQ(blk::get8(blk::cursor_row), 12);
  EXPECT_EQ(blk::get16(blk::char_height), 16);
  EXPECT_EQ(realmode_heap_end, 0x9800);  // min(limit + 0x200, sp - 0x400)
  // 80 x 25 cells of two bytes take 4000 bytes, so the next free byte is at 0x6980.
  EXPECT_EQ(realmode_heap_next, 0x59E0 + 2 * 80 * 25);  // the saved screen
  EXPECT_EQ(m.jump_entry, 0x100000u);
  EXPECT_EQ(m.jump_block, u32(m.ds) * 16 + rm_near_offset(realmode_param_block));
  EXPECT_EQ(bios_fake().screen, "Probing EDD (edd=off to disable)... ok\r\n");

  std::vector<u32> order = call_order();
  // A key that does not occur gets the position order.size(), so a step missing from the middle
  // fails its comparison with the next one.
  auto pos = [&](u32 key) { return std::find(order.begin(), order.end(), key) - order.begin(); };
  EXPECT_LT(pos(0x15EC00), pos(0x15E820));
  EXPECT_LT(pos(0x15E820), pos(0x15E801));
  EXPECT_LT(pos(0x15E801), pos(0x158800));
  EXPECT_LT(pos(0x158800), pos(0x160200));
  EXPECT_LT(pos(0x160200), pos(0x160305));
  EXPECT_LT(pos(0x160305), pos(0x15E980));
  EXPECT_LT(pos(0x15E980), pos(0x134100));
  EXPECT_LT(pos(0x134100), pos(0x101200));
  // every call starts from a prepared frame: carry set, interrupts off, the setup's segments
  for (auto& c : bios_fake().calls) {
    EXPECT_EQ(c.in.eflags, 1u) << std::hex << c.vector << ":" << c.in.eax;
    EXPECT_EQ(c.in.ds, m.ds);
    EXPECT_EQ(c.in.esp_slot, 0u);
    EXPECT_EQ(c.in.ebp, 0u);
    bool geometry = c.vector == 0x13 && reg_hi8(c.in.eax) == 0x08;
    EXPECT_EQ(c.in.es, geometry ? 0 : m.ds) << std::hex << c.vector << ":" << c.in.eax;
  }
  EXPECT_EQ(bios_fake_calls(0x15, 0xEC00)[0].in.ebx, 2u);
  EXPECT_EQ(bios_fake_calls(0x15, 0xE980)[0].in.edx, 0x47534943u);
}

TEST_F(main_flow_test, cpu_without_long_mode_reports_and_halts) {
  rm_machine().cpuid[0x80000001].edx = 0;
  rm_machine().uarts[0x3F8];
  set_cmdline("earlyprintk=serial,ttyS0,115200");
  u32 line = 0x20000;
  rm_machine().put_setup(0x228, &line, 4);
  EXPECT_THROW(realmode_main(), realmode_halted);
  const char* text =
      "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
      "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
  EXPECT_EQ(bios_fake().screen, text);
  EXPECT_EQ(serial_out(), text);
  // No E820 call means the halt came before the memory queries.
  EXPECT_TRUE(bios_fake_calls(0x15, 0xE820).empty());
}

TEST_F(main_flow_test, early_console_line) {
  // debug=1 is not the word debug, so it prints nothing. The line at 0x200000 lies above 1 MiB, so
  // its text is not placed in memory and the message is still expected, as it is with no line at
  // all.
  struct early_case {
    const char* line;  // null: no command line
    u32 at;
    bool printed;
  } cases[] = {
      {nullptr, 0, true}, {"debug", 0x20000, true}, {"debug=1", 0x20000, false},
      {"quiet", 0x20000, false}, {"debug", 0x200000, true},
  };
  for (auto& c : cases) {
    SetUp();
    if (c.line) {
      if (c.at < 0x100000) rm_machine().put_phys_text(c.at, c.line);
      rm_machine().put_setup(0x228, &c.at, 4);
    }
    EXPECT_THROW(realmode_main(), realmode_entered_pm);
    EXPECT_EQ(bios_fake().screen.find("early console in setup code\r\n") == 0, c.printed)
        << (c.line ? c.line : "none");
  }
}

TEST_F(main_flow_test, old_command_line_convention) {
  // The move size is 0x8000, from SetUp. Offsets 0x9000 and 0x8000 reach it and use segment
  // 0x9000, giving 0x99000 and 0x98000; 0x0100 is below it and uses the setup segment at 0x10000.
  // Magic 0xA33E does not match, so the address stays 0.
  struct old_case {
    u16 magic;
    u16 offset;
    u32 loader_line;
    u32 expected;
  } cases[] = {
      {0xA33F, 0x9000, 0, 0x99000},
      {0xA33F, 0x0100, 0, 0x10000 + 0x100},
      {0xA33F, 0x8000, 0, 0x98000},
      {0xA33E, 0x0100, 0, 0},
      {0xA33F, 0x0100, 0x30000, 0x30000},  // a loader's line is never replaced
  };
  for (auto& c : cases) {
    SetUp();
    rm_machine().put_setup(0x20, &c.magic, 2);
    rm_machine().put_setup(0x22, &c.offset, 2);
    rm_machine().put_setup(0x228, &c.loader_line, 4);
    EXPECT_THROW(realmode_main(), realmode_entered_pm);
    EXPECT_EQ(blk::get32(blk::cmdline_addr_lo), c.expected) << std::hex << c.offset;
  }
}

}  // namespace
