/*
 * Tests the disk probe against a small BIOS that answers interrupt 0x13 from a table of fake
 * drives. Each test describes its drives, places a command line and runs the probe, then reads the
 * records, signatures and counts back from the boot parameter block. The fake also logs the buffer
 * offset of each sector read, which shows whether a read took place and where it landed. The later
 * tests move the heap end and change sector sizes to pin down when a read must be refused.
 */
#include <map>

#include "image/realmode/test_support.h"

namespace {

// The defaults describe a drive on which all queries succeed, so a test names only what differs.
struct fake_drive {
  bool edd = true;
  u16 sector_size = 512;
  bool chs = true;
  bool readable = true;
  u32 signature = 0;
  bool boot_mark = true;
};

struct disk_bios {
  std::map<u8, fake_drive> drives;
  std::vector<u32> read_buffers;  // ES:BX offsets of the sector reads

  // A path that returns without bios_succeed stands for a failed call. That covers drives not in
  // the table as well as services a drive has turned off.
  void serve(u8 v, const int_call_frame& in, int_call_frame& out) {
    if (v != 0x13) return;
    u8 d = reg_lo8(in.edx);
    auto it = drives.find(d);
    if (it == drives.end()) return;
    fake_drive& drive = it->second;
    switch (reg_hi8(in.eax)) {
      case 0x41:
        // The presence check sends 0x55AA and expects it back with its bytes swapped; the probe
        // accepts nothing else as an enhanced drive.
        if (!drive.edd || reg_lo16(in.ebx) != 0x55AA) return;
        out.ebx = 0xAA55;
        out.eax = 0x3000;
        out.ecx = 0x0007;
        bios_succeed(out);
        return;
      case 0x48: {
        u8* p = static_cast<u8*>(bios_fake_memory(in.ds, in.esi));
        // The caller must put the buffer size in the first word before asking, since the BIOS uses
        // it to know how much it may write.
        u16 size;
        std::memcpy(&size, p, 2);
        EXPECT_EQ(size, 0x4A);
        std::memcpy(p + 0x18, &drive.sector_size, 2);
        p[2] = 0x5A;  // information flags, as some BIOS would write
        bios_succeed(out);
        return;
      }
      case 0x08:
        if (!drive.chs) return;
        out.ecx = 0xFFC3 | 0x00;  // CH = 0xFF, CL = 0xC3: cylinder 0x3FF, 3 sectors
        out.edx = 0x0F01;          // 16 heads - 1
        bios_succeed(out);
        return;
      case 0x02: {
        if (!drive.readable) return;
        // One sector is requested, at cylinder 0, head 0, sector 1, where the MBR lies.
        EXPECT_EQ(in.eax, 0x0201u);
        EXPECT_EQ(in.ecx, 0x0001u);
        EXPECT_EQ(reg_hi8(in.edx), 0);
        read_buffers.push_back(in.ebx);
        u8* p = static_cast<u8*>(bios_fake_memory(in.es, in.ebx));
        // Fills the whole sector as a real read would, so a 4096-byte drive touches 4096 bytes of
        // the heap and not just the first 512.
        std::memset(p, 0xCC, drive.sector_size);
        std::memcpy(p + 0x1B8, &drive.signature, 4);
        p[0x1FE] = drive.boot_mark ? 0x55 : 0;
        p[0x1FF] = drive.boot_mark ? 0xAA : 0;
        bios_succeed(out);
        return;
      }
    }
  }
};

class disks_test : public realmode_test {
 protected:
  disk_bios bios;
  void SetUp() override {
    realmode_test::SetUp();
    // Tests call SetUp again for each case, so drives and logged reads from the case before must
    // be dropped here.
    bios = {};
    bios_fake().service = [this](u8 v, const int_call_frame& in, int_call_frame& out) {
      bios.serve(v, in, out);
    };
    // Bit 0x80 of the flags makes the heap usable; without it no signature is read, as a later
    // test shows.
    blk::put8(blk::load_mode_flags, 0x81);
    blk::put16(blk::realmode_heap_limit, 0x9000);
    realmode_heap_end = 0x9200;
  }
  static u32 signature(int slot) { return blk::get32(u16(blk::mbr_signatures + slot * 4)); }
  // A record is 82 bytes: 8 of its own followed by the 0x4A bytes of drive parameters.
  static const u8* record(int i) { return blk::at(u16(blk::edd_records + i * 82)); }
  u32 sector_reads() const { return u32(bios.read_buffers.size()); }
};

TEST_F(disks_test, edd_values_choose_what_is_probed) {
  struct mode_case {
    const char* line;
    bool edd;
    bool mbr;
    bool message;
  } cases[] = {
      {"edd=on", true, true, true},       {"edd=skip", true, false, true},
      {"edd=skipmbr", true, false, true}, {"edd=off", false, false, false},
      {"edd=ON", false, false, false},    {"edd=", false, false, false},
      {"edd", false, false, false},       {"quiet", false, false, false},
      {"edd=onward", false, false, false},
      {"edd=skipmbrX", false, false, false},  // cut to seven characters, but not the value
      {"quiet edd=on", true, true, false},
  };
  for (auto& c : cases) {
    SetUp();
    // Four drives answer everything, so counts of 4 or 0 show clearly which half of the probe ran.
    for (u8 d = 0x80; d < 0x84; d++) bios.drives[d] = {.signature = 0x1000u + d};
    set_cmdline(c.line);
    probe_bios_disks();
    EXPECT_EQ(blk::get8(blk::edd_record_count), c.edd ? 4 : 0) << c.line;
    EXPECT_EQ(sector_reads(), c.mbr ? 4u : 0u) << c.line;
    EXPECT_EQ(blk::get8(blk::mbr_signature_count), c.mbr ? 4 : 0) << c.line;
    EXPECT_EQ(bios_fake().screen,
              c.message ? "Probing EDD (edd=off to disable)... ok\r\n" : "") << c.line;
  }
}

TEST_F(disks_test, record_fields_from_the_three_queries) {
  bios.drives[0x80] = {};
  bios.drives[0x81] = {.chs = false};
  set_cmdline("edd=skip");
  probe_bios_disks();
  ASSERT_EQ(blk::get8(blk::edd_record_count), 2);
  const u8* r = record(0);
  EXPECT_EQ(r[0], 0x80);
  EXPECT_EQ(r[1], 0x30);
  EXPECT_EQ(r[2] | r[3] << 8, 7);
  EXPECT_EQ(r[4] | r[5] << 8, 0x3FF);
  EXPECT_EQ(r[6], 0x0F);
  EXPECT_EQ(r[7], 3);
  EXPECT_EQ(r[8] | r[9] << 8, 0x4A);
  // Byte 10 is byte 2 of the parameters, which shows that the BIOS answer lands in the record
  // itself.
  EXPECT_EQ(r[10], 0x5A);
  EXPECT_EQ(r[8 + 0x18] | r[8 + 0x19] << 8, 512);
  const u8* s = record(1);
  EXPECT_EQ(s[0], 0x81);
  EXPECT_EQ(s[4] | s[5] << 8 | s[6] | s[7], 0) << "failed geometry query leaves zeros";
  for (auto& call : bios_fake_calls(0x13, 0x08)) {
    EXPECT_EQ(call.in.es, 0);
    EXPECT_EQ(call.in.edi, 0u);
  }
  // The parameter query reuses the registers of the presence check, so BX still holds 0x55AA.
  for (auto& call : bios_fake_calls(0x13, 0x48)) EXPECT_EQ(reg_lo16(call.in.ebx), 0x55AA);
}

// Drives 0x80 to 0x8F are all asked, which makes 16 calls. The record table stops at six, ending
// with drive 0x85, but signatures go on to the eighth drive, and 0x87 - 0x7F gives the count of 8.
TEST_F(disks_test, six_records_at_most_but_every_drive_probed) {
  for (u8 d = 0x80; d < 0x88; d++) bios.drives[d] = {.signature = d};
  set_cmdline("edd=on");
  probe_bios_disks();
  EXPECT_EQ(blk::get8(blk::edd_record_count), 6);
  EXPECT_EQ(record(5)[0], 0x85);
  EXPECT_EQ(bios_fake_calls(0x13, 0x41).size(), 16u);
  EXPECT_EQ(sector_reads(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(signature(i), 0x80u + i);
  EXPECT_EQ(blk::get8(blk::mbr_signature_count), 8);
}

// The count is the number of the last marked drive minus 0x7F, here 0x85 - 0x7F = 6, so it also
// spans slots without a mark or a successful read. A signature is stored even when the boot mark
// is absent. Drive 0x85 has no enhanced services, which leaves five records.
TEST_F(disks_test, signature_count_follows_last_drive_with_boot_mark) {
  bios.drives[0x80] = {.signature = 0xAAAA0000};
  bios.drives[0x81] = {.signature = 0xBBBB1111, .boot_mark = false};
  bios.drives[0x82] = {.signature = 0xCCCC2222};
  bios.drives[0x83] = {.readable = false};
  bios.drives[0x84] = {.signature = 0xDDDD3333, .boot_mark = false};
  bios.drives[0x85] = {.edd = false, .signature = 0xEEEE4444};  // no EDD, MBR still read
  set_cmdline("edd=on");
  probe_bios_disks();
  EXPECT_EQ(signature(0), 0xAAAA0000u);
  EXPECT_EQ(signature(1), 0xBBBB1111u);
  EXPECT_EQ(signature(2), 0xCCCC2222u);
  EXPECT_EQ(signature(3), 0u);
  EXPECT_EQ(signature(4), 0xDDDD3333u);
  EXPECT_EQ(signature(5), 0xEEEE4444u);
  EXPECT_EQ(blk::get8(blk::mbr_signature_count), 6);
  EXPECT_EQ(blk::get8(blk::edd_record_count), 5);
}

TEST_F(disks_test, sector_buffer_is_aligned_to_sector_size_inside_the_heap) {
  // image end 0x59E0 in segment 0x1000: linear 0x159E0
  bios.drives[0x80] = {.sector_size = 4096, .signature = 0x4096};
  bios.drives[0x81] = {.signature = 0x512};
  set_cmdline("edd=on");
  probe_bios_disks();
  ASSERT_EQ(bios.read_buffers.size(), 2u);
  // Rounding 0x159E0 up to 4096 gives 0x16000, offset 0x6000 in the segment; rounding to 512 gives
  // 0x15A00, offset 0x5A00.
  EXPECT_EQ(bios.read_buffers[0], 0x6000u);
  EXPECT_EQ(bios.read_buffers[1], 0x5A00u);
  EXPECT_EQ(signature(0), 0x4096u);
  EXPECT_EQ(blk::get8(blk::mbr_signature_count), 2);
}

// The buffer must end inside the heap, not merely below the loader's heap limit, which
// may lie above the heap's end (the 1 KiB stack reserve sits between).
TEST_F(disks_test, sector_buffer_must_end_by_heap_end) {
  struct bound_case {
    u16 heap_end;
    u16 sector_size;
    u32 reads;
  } cases[] = {
      {0x5C00, 512, 1}, {0x5BFF, 512, 0}, {0x7000, 4096, 1}, {0x6FFF, 4096, 0}, {0x59E0, 512, 0},
  };
  // A 512-byte buffer spans 0x5A00 to 0x5C00 and a 4096-byte one 0x6000 to 0x7000. A heap ending
  // exactly there is enough, and one byte less stops the read. The drive's record does not depend
  // on the heap, so it is stored in each case.
  for (auto& c : cases) {
    SetUp();
    blk::put16(blk::realmode_heap_limit, 0xF000);
    realmode_heap_end = c.heap_end;
    bios.drives[0x80] = {.sector_size = c.sector_size, .signature = 1};
    set_cmdline("edd=on");
    probe_bios_disks();
    EXPECT_EQ(sector_reads(), c.reads) << std::hex << c.heap_end;
    EXPECT_EQ(blk::get8(blk::edd_record_count), 1);
  }
}

// 256 is too small, and the other sizes are not powers of two, which the rounding mask relies on.
// The second drive, with 2048 bytes, must still be read, so a refused size skips one drive and
// does not end the loop.
TEST_F(disks_test, sector_sizes_that_cannot_hold_the_boot_record_are_not_read) {
  for (u16 size : {256, 520, 1000, 0xFFFF}) {
    SetUp();
    realmode_heap_end = 0xF000;
    bios.drives[0x80] = {.sector_size = size, .signature = 1};
    bios.drives[0x81] = {.sector_size = 2048, .signature = 2};
    set_cmdline("edd=on");
    probe_bios_disks();
    EXPECT_EQ(sector_reads(), 1u) << size;
    EXPECT_EQ(signature(0), 0u) << size;
    EXPECT_EQ(signature(1), 2u) << size;
  }
}

TEST_F(disks_test, no_heap_means_no_signatures) {
  blk::put8(blk::load_mode_flags, 0x01);
  bios.drives[0x80] = {.signature = 7};
  set_cmdline("edd=on");
  probe_bios_disks();
  EXPECT_EQ(sector_reads(), 0u);
  EXPECT_EQ(blk::get8(blk::mbr_signature_count), 0);
  // The enhanced record needs no heap buffer and is still stored.
  EXPECT_EQ(blk::get8(blk::edd_record_count), 1);
}

TEST_F(disks_test, line_above_first_megabyte_probes_nothing) {
  bios.drives[0x80] = {};
  rm_machine().put_phys_text(0x20000, "edd=on");
  // 0x100000 is the first address past the 0xFFFFF limit, so the probe returns before it makes a
  // BIOS call.
  blk::put32(blk::cmdline_addr_lo, 0x100000);
  probe_bios_disks();
  EXPECT_TRUE(bios_fake().calls.empty());
}

}  // namespace
