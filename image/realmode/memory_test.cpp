/*
 * Runs the BIOS memory and keyboard queries against scripted replies and compares what they leave
 * in the parameter block. For E820, ranges builds the list, e820_bios serves it one entry per call
 * with EBX as the index, and stored reads an entry back from the block. The other tests use small
 * lambdas as the BIOS, and the call log shows which registers a request carried.
 */
#include <vector>

#include "image/realmode/test_support.h"

namespace {

// Packed to 20 bytes, the size that e820_bios and stored copy; natural alignment could pad it to
// 24.
struct e820_reply {
  u64 base, length;
  u32 type;
} __attribute__((packed));

// An E820 BIOS serving `entries`; `reply_bytes` of each are written, `last_ebx_zero`
// ends the list with EBX 0 on the last entry, else one more call fails with the carry.
struct e820_bios {
  std::vector<e820_reply> entries;
  u32 reply_bytes = 20;
  bool last_ebx_zero = true;
  int bad_signature_at = -1;
  void operator()(u8 v, const int_call_frame& in, int_call_frame& out) const {
    if (v != 0x15 || in.eax != 0xE820) return;
    u32 i = in.ebx;
    if (i >= entries.size()) return;  // carry stays set
    // The first entry is written whole whatever reply_bytes says, so that later short replies have
    // a known earlier type beneath them.
    std::memcpy(bios_fake_memory(in.es, in.edi), &entries[i], i ? reply_bytes : 20);
    out.eax = int(i) == bad_signature_at ? 0x12345678 : 0x534D4150;
    out.ecx = reply_bytes;
    out.ebx = (last_ebx_zero && i + 1 == entries.size()) ? 0 : i + 1;
    bios_succeed(out);
  }
};

std::vector<e820_reply> ranges(u32 n) {
  std::vector<e820_reply> v;
  // Types run 1, 2, 3, 4 and repeat, so neighbouring entries differ and a stale type can be seen.
  for (u32 i = 0; i < n; i++) v.push_back({u64(i) << 20, 0x1000 + i, 1 + i % 4});
  return v;
}

e820_reply stored(u32 i) {
  e820_reply r;
  std::memcpy(&r, blk::at(u16(blk::e820_ranges + i * 20)), 20);
  return r;
}

class memory_test : public realmode_test {};

TEST_F(memory_test, e820_stop_rules) {
  // With three entries and no final EBX 0, a fourth call with EBX 3 fails on the carry and the
  // count stays 3. A bad signature at index 3 comes after three stored entries, yet the count goes
  // to 0. With 200 entries the query stops after the 128th.
  struct stop_case {
    const char* what;
    u32 entries;
    bool last_ebx_zero;
    int bad_signature_at;
    u32 count;
  } cases[] = {
      {"EBX 0 ends after storing that entry", 3, true, -1, 3},
      {"carry ends and keeps the entries", 3, false, -1, 3},
      {"unsupported", 0, false, -1, 0},
      {"bad signature discards all", 5, true, 3, 0},
      {"bad signature on the first", 2, true, 0, 0},
      {"at most 128", 200, true, -1, 128},
      {"exactly 128", 128, true, -1, 128},
  };
  for (auto& c : cases) {
    SetUp();
    e820_bios bios;
    bios.entries = ranges(c.entries);
    bios.last_ebx_zero = c.last_ebx_zero;
    bios.bad_signature_at = c.bad_signature_at;
    bios_fake().service = bios;
    query_bios_memory();
    EXPECT_EQ(blk::get8(blk::e820_range_count), c.count) << c.what;
    for (u32 i = 0; i < c.count; i++) {
      EXPECT_EQ(stored(i).base, bios.entries[i].base) << c.what;
      EXPECT_EQ(stored(i).type, bios.entries[i].type) << c.what;
    }
    auto calls = bios_fake_calls(0x15, 0xE820);
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_EQ(calls[i].in.ecx, 20u);
      EXPECT_EQ(calls[i].in.edx, 0x534D4150u);
      EXPECT_EQ(calls[i].in.ebx, u32(i)) << "continuation is the returned EBX";
    }
    EXPECT_LE(calls.size(), 128u);
  }
}

TEST_F(memory_test, e820_short_replies_keep_previous_type) {
  e820_bios bios;
  bios.entries = ranges(3);
  bios.reply_bytes = 16;
  bios_fake().service = bios;
  query_bios_memory();
  ASSERT_EQ(blk::get8(blk::e820_range_count), 3);
  EXPECT_EQ(stored(0).type, bios.entries[0].type);
  EXPECT_NE(bios.entries[2].type, bios.entries[0].type);
  // Entry 2 has type 3, but its 16-byte reply leaves type 1 from entry 0 in the buffer.
  EXPECT_EQ(stored(2).type, bios.entries[0].type);
  EXPECT_EQ(stored(2).length, bios.entries[2].length);
}

TEST_F(memory_test, e801_rule) {
  // Below 0x3C00 the first value is the whole answer, so 0x2000 ignores BX. At exactly 0x3C00 the
  // second value counts 64 KiB blocks: 0x3C00 + 0x100 * 64 = 0x7C00, and with DX 0x200 the sum is
  // 0xBC00. At 0x3C01 nothing is stored.
  struct e801_case {
    bool carry;
    u16 ax, bx, cx, dx;
    u32 kib;
  } cases[] = {
      {false, 0x3C00, 0x100, 0, 0, 0x7C00},
      {false, 0x1234, 0x100, 0x3C00, 0x200, 0xBC00},  // CX/DX take precedence
      {false, 0x2000, 0x100, 0, 0, 0x2000},
      {false, 0x3C01, 0x100, 0, 0, 0},
      {false, 0, 0, 0x3C00, 0, 0x3C00},
      {true, 0x3C00, 0x100, 0, 0, 0},
  };
  for (auto& c : cases) {
    SetUp();
    bios_fake().service = [&](u8 v, const int_call_frame& in, int_call_frame& out) {
      if (v != 0x15 || in.eax != 0xE801) return;
      out.eax = c.ax, out.ebx = c.bx, out.ecx = c.cx, out.edx = c.dx;
      if (!c.carry) bios_succeed(out);
    };
    query_bios_memory();
    EXPECT_EQ(blk::get32(blk::mem_above_1m_kib), c.kib) << c.ax << " " << c.cx;
  }
}

TEST_F(memory_test, ext_mem_88h_is_stored_whatever_the_carry) {
  bios_fake().service = [](u8 v, const int_call_frame& in, int_call_frame& out) {
    if (v == 0x15 && reg_hi8(in.eax) == 0x88) out.eax = 0xFC00;  // carry left set
  };
  query_bios_memory();
  EXPECT_EQ(blk::get16(blk::ext_mem_88h_kib), 0xFC00);
}

TEST_F(memory_test, keyboard_state_then_fastest_repeat) {
  bios_fake().service = [](u8 v, const int_call_frame& in, int_call_frame& out) {
    if (v == 0x16 && reg_hi8(in.eax) == 0x02) out.eax = 0x0255;
  };
  query_keyboard();
  // Only AL, the low byte of 0x0255, is kept.
  EXPECT_EQ(blk::get8(blk::keyboard_shift_state), 0x55);
  auto& calls = bios_fake().calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].vector, 0x16);
  EXPECT_EQ(calls[1].in.eax, 0x0305u);
  EXPECT_EQ(calls[1].in.ebx, 0u);
}

}  // namespace
