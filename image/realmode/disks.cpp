// Enhanced disk drive records and MBR disk signatures, when "edd" asks for them.
#include "image/realmode/block.h"
#include "image/realmode/hw.h"
#include "image/realmode/realmode.h"
#include "image/realmode/rmstring.h"

namespace {

constexpr u32 drive_params_offset = 8;
constexpr u16 drive_params_size = 0x4A;

bool value_is(const char* value, int length, const char* word) {
  return length == int(realmode_strlen(word)) && !realmode_strcmp(value, word);
}

// The sector buffer lies at the start of the heap, aligned to the sector size, and must
// end inside the heap: the heap limit alone would let it run into the loader's stack.
// The read lands one sector there and the boot mark is looked for at 0x1FE, so only
// power-of-two sizes of at least 512 bytes fit that use.
void read_mbr_signature(u8 drive, u32 sector_size) {
  if (!sector_size) sector_size = 512;
  if (sector_size < 512 || (sector_size & (sector_size - 1))) return;
  if (!blk::heap_valid()) return;
  u32 seg_base = u32(rm_data_segment()) * 16;
  u32 linear = seg_base + rm_image_end();
  u32 buffer = ((linear + sector_size - 1) & ~(sector_size - 1)) - seg_base;
  if (buffer + sector_size > realmode_heap_end) return;
  u8* sector = static_cast<u8*>(rm_near(u16(buffer)));
  realmode_memset(sector, 0, sector_size);

  int_call_frame regs;
  int_call_frame_init(&regs);
  regs.eax = 0x0201;
  regs.ecx = 0x0001;
  regs.edx = drive;
  regs.ebx = buffer;
  invoke_bios_interrupt(0x13, &regs, &regs);
  if (regs.eflags & eflags_carry) return;
  u32 slot = drive - 0x80u;
  realmode_memcpy(blk::at(u16(blk::mbr_signatures + slot * 4)), sector + 0x1B8, 4);
  u16 mark;
  realmode_memcpy(&mark, sector + 0x1FE, 2);
  if (mark == 0xAA55) blk::put8(blk::mbr_signature_count, u8(drive - 0x7F));
}

// Fills `record`; false when the drive has no enhanced disk services.
bool probe_edd(u8 drive, u8* record) {
  int_call_frame regs, out;
  int_call_frame_init(&regs);
  regs.eax = 0x4100;
  regs.ebx = 0x55AA;
  regs.edx = drive;
  invoke_bios_interrupt(0x13, &regs, &out);
  if ((out.eflags & eflags_carry) || reg_lo16(out.ebx) != 0xAA55) return false;
  record[0] = drive;
  record[1] = reg_hi8(out.eax);
  u16 api = reg_lo16(out.ecx);
  realmode_memcpy(record + 2, &api, 2);

  u8* params = record + drive_params_offset;
  realmode_memcpy(params, &drive_params_size, 2);
  regs.eax = 0x4800;
  regs.esi = rm_near_offset(params);
  invoke_bios_interrupt(0x13, &regs, nullptr);

  int_call_frame_init(&regs);
  regs.eax = 0x0800;
  regs.edx = drive;
  regs.es = 0;
  regs.edi = 0;
  invoke_bios_interrupt(0x13, &regs, &out);
  if (!(out.eflags & eflags_carry)) {
    u8 cl = reg_lo8(out.ecx), ch = reg_hi8(out.ecx);
    u16 cylinder = u16(((cl & 0xC0) << 2) | ch);
    realmode_memcpy(record + 4, &cylinder, 2);
    record[6] = reg_hi8(out.edx);
    record[7] = cl & 0x3F;
  }
  return true;
}

}  // namespace

void probe_bios_disks() {
  u32 line = blk::cmdline();
  if (line > 0xFFFFF) return;
  char mode[8];
  int length = realmode_cmdline_get_value_at(line, "edd", mode, sizeof mode);
  if (length <= 0) return;
  bool want_mbr;
  if (value_is(mode, length, "skipmbr") || value_is(mode, length, "skip")) want_mbr = false;
  else if (value_is(mode, length, "on")) want_mbr = true;
  else return;

  int quiet = realmode_cmdline_has_word_at(line, "quiet");
  if (!quiet) realmode_console_write("Probing EDD (edd=off to disable)... ");
  for (u32 drive = 0x80; drive <= 0x8F; drive++) {
    u8 record[blk::edd_record_size];
    realmode_memset(record, 0, sizeof record);
    if (probe_edd(u8(drive), record)) {
      u8 count = blk::get8(blk::edd_record_count);
      if (count < blk::edd_max_records) {
        realmode_memcpy(blk::at(u16(blk::edd_records + count * blk::edd_record_size)), record,
                        sizeof record);
        blk::put8(blk::edd_record_count, u8(count + 1));
      }
    }
    if (want_mbr) {
      u16 sector_size;
      realmode_memcpy(&sector_size, record + drive_params_offset + 0x18, 2);
      read_mbr_signature(u8(drive), sector_size);
    }
  }
  if (!quiet) realmode_console_write("ok\n");
}
