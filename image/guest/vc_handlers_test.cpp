/*
 * Runs the two #VC handlers on real instruction bytes in a vector, with a fake hypervisor
 * answering in the same process. A test points RIP at the bytes, loads registers into the
 * exception frame and calls the handler with an exit code. It then checks what reached the
 * hypervisor, what came back into the frame and memory, and whether RIP moved past the
 * instruction. GHCB fields are addressed by raw byte offset, so the layout the handlers use is
 * checked along with the values. Failure paths are expected to end in a termination request with
 * RIP still on the instruction.
 */
#include "image/guest/vc_handlers.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "image/early-mm/idt.h"
#include "image/guest/cpuid_guest.h"
#include "image/guest/ghcb.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_guest.h"
#include "testing/fakes/fake_hw.h"
#include "testing/fakes/fake_system_regs.h"
#include "testing/fakes/guest_test_support.h"

namespace {

using bytes = std::vector<u8>;

// One port exit as the hypervisor saw it, copied out of the GHCB before the reply overwrites the
// same fields.
struct io_exit {
  // For string instructions count is the number of elements, not bytes; the handler sends 0 for a
  // plain IN or OUT.
  u64 info1, count;
  u64 rax;
  bytes buffer;  // what an OUTS sent
};

// A hypervisor serving port I/O through the GHCB: IN reads give `in_value`, string reads
// fill the buffer with element numbers.
struct io_hv {
  // In order of arrival, so a REP instruction split over several exceptions leaves one entry for
  // each round.
  std::vector<io_exit> exits;
  // All eight bytes differ, so the width that was merged into RAX can be read off the result: 88,
  // 7788 or 55667788.
  u64 in_value = 0x1122334455667788ull;
  void install() {
    // The lambda keeps a pointer to this object, which must therefore outlive every handler call
    // that reaches it. A failed ASSERT inside returns only from the lambda, not from the test.
    fake::hypervisor().ghcb_call = [this](u8* g) {
      ASSERT_EQ(fake::ghcb_field(g, 0x390), 0x7Bu);
      // Taken first because the reply reuses two of these fields: RAX at 0x1F8 takes the IN value
      // and 0x398 turns from exit information into the result.
      io_exit e{fake::ghcb_field(g, 0x398), fake::ghcb_field(g, 0x3A0), fake::ghcb_field(g, 0x1F8), {}};
      // SZ8 and SZ16 are tested and anything else counts as four bytes, the same rule as the
      // handler's ioio_size.
      u32 size = (e.info1 & 0x10) ? 1 : (e.info1 & 0x20) ? 2 : 4;
      if (e.info1 & 4) {
        // The handler passes the buffer's address in the scratch field. It must be the shared
        // buffer inside the GHCB page itself, at 0x800, which holds 2032 bytes.
        u8* buf = reinterpret_cast<u8*>(fake::ghcb_field(g, 0x3A8));
        EXPECT_EQ(buf, g + 0x800);
        EXPECT_LE(e.count * size, 2032u);
        // Every byte of an element carries the element's number counted from 1, so three words
        // arrive as 1 1 2 2 3 3. A wrong element size or order shows up in the data.
        if (e.info1 & 1)
          for (u64 i = 0; i < e.count * size; ++i) buf[i] = u8(i / size + 1);
        else
          e.buffer.assign(buf, buf + e.count * size);
      } else if (e.info1 & 1) {
        fake::ghcb_set(g, 0x1F8, in_value);
      }
      // Zero here means the exit was served. Without this write the field would still hold the
      // request's exit information.
      fake::ghcb_set(g, 0x398, 0);
      exits.push_back(e);
    };
  }
};

// Fixture for both handlers. The frame lives as long as the test, so registers written by one
// handler call are the input of the next unless the test sets them again.
class VcTest : public guest_test {
 protected:
  io_hv hv;
  bytes code;
  exception_frame frame{};
  void SetUp() override {
    guest_test::SetUp();
    // The handlers run as in an SEV-ES guest with protocol version 2 already settled. A test that
    // needs other replies assigns its own ghcb_call over the one installed below.
    sev_status_bits = sev_status_sev | sev_status_es;
    ghcb_protocol_version = 2;
    hv.install();
  }
  // Places code at RIP, padded with NOPs to 16 bytes. The GHCB handler copies
  // max_instruction_length bytes from RIP whatever the instruction's real length, and the padding
  // keeps that read inside the vector. Calling it again may move the storage, so RIP and start()
  // are only good until the next call.
  void at(bytes c) {
    code = c;
    code.resize(16, 0x90);
    frame.rip = u64(reinterpret_cast<usize>(code.data()));
  }
  u64 start() const { return u64(reinterpret_cast<usize>(code.data())); }
};

// One port instruction without string operands. The direction bit of info1 decides which of the
// last two fields is checked; the other is just 0.
struct io_case {
  const char* name;
  bytes code;
  u64 rax, rdx;
  u64 info1;
  u64 sent_rax;   // OUT: what went to the hypervisor
  u64 after_rax;  // IN: RAX afterwards
};

// The low word of info1 is flags and the high word the port. For IN AL, 0x71 it is IN 1, SZ8 0x10
// and A64 0x200, giving 0x00710211. Byte and word reads keep the rest of RAX, while a doubleword
// read clears the upper half. The row with RDX 0xFFFF03F8 shows that only DX names the port.
const io_case io_cases[] = {
    {"in_al_imm", {0xE4, 0x71}, 0xFFFFFFFFFFFFFF00ull, 0, 0x00710211, 0, 0xFFFFFFFFFFFFFF88ull},
    {"in_ax_dx", {0x66, 0xED}, 0xAAAAAAAAAAAAAAAAull, 0x3F8, 0x03F80221, 0, 0xAAAAAAAAAAAA7788ull},
    {"in_eax_dx", {0xED}, 0xAAAAAAAAAAAAAAAAull, 0x3F8, 0x03F80241, 0, 0x55667788},
    {"in_eax_imm", {0xE5, 0x80}, 0, 0, 0x00800241, 0, 0x55667788},
    {"out_al_dx", {0xEE}, 0x1234, 0xFFFF03F8, 0x03F80210, 0x34, 0},
    {"out_ax_dx", {0x66, 0xEF}, 0x12345678, 0x3F8, 0x03F80220, 0x5678, 0},
    {"out_eax_imm", {0xE7, 0x70}, 0xFFFFFFFF12345678ull, 0, 0x00700240, 0x12345678, 0},
    {"in_al_dx_addr32", {0x67, 0xEC}, 0, 0x60, 0x00600111, 0, 0x88},
    {"repne_counts_as_rep", {0xF2, 0xEC}, 0, 0x3F8, 0x03F80219, 0, 0x88},
};

class IoCases : public VcTest, public ::testing::WithParamInterface<io_case> {};

TEST_P(IoCases, ExitInformationAndRegisters) {
  const io_case& c = GetParam();
  at(c.code);
  frame.rax = c.rax;
  frame.rdx = c.rdx;
  vc_handler_ghcb(&frame, 0x7B);
  ASSERT_EQ(hv.exits.size(), 1u);
  EXPECT_EQ(hv.exits[0].info1, c.info1);
  bool in = c.info1 & 1;
  if (in)
    EXPECT_EQ(frame.rax, c.after_rax);
  else
    EXPECT_EQ(hv.exits[0].rax, c.sent_rax);
  // The handler skips the whole instruction, prefixes included.
  EXPECT_EQ(frame.rip, start() + c.code.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, IoCases, ::testing::ValuesIn(io_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared buffer takes 2032 bytes, so 5000 goes out as 2032, 2032 and 936. RIP stays put until
// the count reaches 0, which is how the processor would raise the next #VC; the loop plays that
// part.
TEST_F(VcTest, RepOutsbInThreeExceptions) {
  std::vector<u8> data(5000);
  for (usize i = 0; i < data.size(); ++i) data[i] = u8(i * 7);
  at({0xF3, 0x6E});
  frame.rsi = u64(reinterpret_cast<usize>(data.data()));
  frame.rcx = 5000;
  frame.rdx = 0x3F8;
  bytes sent;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frame.rip, start()) << i;
    vc_handler_ghcb(&frame, 0x7B);
    sent.insert(sent.end(), hv.exits.back().buffer.begin(), hv.exits.back().buffer.end());
  }
  ASSERT_EQ(hv.exits.size(), 3u);
  EXPECT_EQ(hv.exits[0].count, 2032u);
  EXPECT_EQ(hv.exits[1].count, 2032u);
  EXPECT_EQ(hv.exits[2].count, 936u);
  EXPECT_EQ(hv.exits[0].info1, 0x03F80E1Cu);  // OUT, STR, REP, SZ8, A64, SEG=DS
  EXPECT_EQ(sent, data);
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(frame.rsi, u64(reinterpret_cast<usize>(data.data())) + 5000);
  EXPECT_EQ(frame.rip, start() + 2);
}

TEST_F(VcTest, RepInsdInOneException) {
  // The eight bytes past the 16 doublewords are a guard: a copy that runs too far changes
  // data[64].
  std::vector<u8> data(64 + 8, 0xEE);
  at({0xF3, 0x6D});
  frame.rdi = u64(reinterpret_cast<usize>(data.data()));
  frame.rcx = 0x10;
  vc_handler_ghcb(&frame, 0x7B);
  ASSERT_EQ(hv.exits.size(), 1u);
  EXPECT_EQ(hv.exits[0].count, 16u);
  EXPECT_EQ(frame.rdi, u64(reinterpret_cast<usize>(data.data())) + 64);
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[63], 16);
  EXPECT_EQ(data[64], 0xEE);
  EXPECT_EQ(frame.rip, start() + 2);
}

// With the direction flag set the first element lands at RDI and later ones below it. Three words
// move RDI down by 6, and the neighbours on both sides must stay untouched.
TEST_F(VcTest, BackwardRepInsw) {
  std::vector<u16> data(8, 0xEEEE);
  u16* d = &data[6];
  at({0xF3, 0x66, 0x6D});
  frame.rdi = u64(reinterpret_cast<usize>(d));
  frame.rcx = 3;
  frame.rflags = 1u << 10;
  vc_handler_ghcb(&frame, 0x7B);
  EXPECT_EQ(d[0], 0x0101);
  EXPECT_EQ(d[-1], 0x0202);
  EXPECT_EQ(d[-2], 0x0303);
  EXPECT_EQ(d[-3], 0xEEEE);
  EXPECT_EQ(d[1], 0xEEEE);
  EXPECT_EQ(frame.rdi, u64(reinterpret_cast<usize>(d)) - 6);
}

// 2032 bytes hold 508 doublewords, so 92 of 600 remain and RIP does not move. The fill value wraps
// at a byte: element 508 arrives as 0xFC in each of its four bytes.
TEST_F(VcTest, RepInsdCapacityIsCountedInElements) {
  std::vector<u32> data(600, 0xEEEEEEEE);
  at({0xF3, 0x6D});
  frame.rdi = u64(reinterpret_cast<usize>(data.data()));
  frame.rcx = 600;
  vc_handler_ghcb(&frame, 0x7B);
  ASSERT_EQ(hv.exits.size(), 1u);
  EXPECT_EQ(hv.exits[0].count, 508u);  // 2032 bytes of the shared buffer
  EXPECT_EQ(data[507], 0x01010101u * u8(508));  // element numbers, as the fake fills them
  EXPECT_EQ(data[508], 0xEEEEEEEEu);
  EXPECT_EQ(frame.rdi, u64(reinterpret_cast<usize>(data.data())) + 2032);
  EXPECT_EQ(frame.rcx, 92u);
  EXPECT_EQ(frame.rip, start());
}

// The elements go out in the order the processor would read them, 0x5050 first, although each lies
// below the one before. RSI ends one word below the last element read.
TEST_F(VcTest, BackwardRepOutswReadsDownwards) {
  const u16 data[6] = {0x1010, 0x2020, 0x3030, 0x4040, 0x5050, 0x6060};
  at({0xF3, 0x66, 0x6F});
  frame.rsi = u64(reinterpret_cast<usize>(&data[4]));
  frame.rcx = 3;
  frame.rflags = 1u << 10;
  vc_handler_ghcb(&frame, 0x7B);
  ASSERT_EQ(hv.exits.size(), 1u);
  EXPECT_EQ(hv.exits[0].buffer, (bytes{0x50, 0x50, 0x40, 0x40, 0x30, 0x30}));
  EXPECT_EQ(frame.rsi, u64(reinterpret_cast<usize>(&data[1])));
  EXPECT_EQ(frame.rip, start() + 3);
}

// With a 0x67 prefix the count is ECX and the pointer EDI/ESI; writing them clears their
// upper halves. The memory lies below 4 GiB, where a 32-bit address can reach it.
struct addr32_case {
  const char* name;
  bytes code;
  // pointer_upper is put above the real address as junk that the handler has to ignore and then
  // clear.
  u64 rcx, pointer_upper;
  // count and rcx_after are in elements, moved is in bytes.
  u64 count, rcx_after, moved;
  bool done;
};

// The last row has ECX 0x800, or 2048 words. One exit takes 2032 / 2 = 1016 of them, leaving 1032
// with RIP unmoved. Bit 32 of RCX must neither add to the count nor survive in it.
const addr32_case addr32_cases[] = {
    {"rep_outsb_counts_with_ecx", {0x67, 0xF3, 0x6E}, 0x100000004ull, 0, 4, 0, 4, true},
    {"rep_insb_steps_edi", {0x67, 0xF3, 0x6C}, 0xFFFFFFFF00000003ull, 0xABCDull << 32, 3, 0, 3, true},
    {"rep_outsw_more_than_fits", {0x67, 0xF3, 0x66, 0x6F}, 0x100000800ull, 0, 1016, 1032, 2032, false},
};

class Addr32Cases : public VcTest, public ::testing::WithParamInterface<addr32_case> {
 protected:
  u8* low = nullptr;
  void SetUp() override {
    VcTest::SetUp();
    // One page is enough: the largest row names 2048 words, exactly 4096 bytes, and a single exit
    // reads only the first 2032.
    void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    low = static_cast<u8*>(m);
    for (int i = 0; i < 4096; ++i) low[i] = u8(i * 3);
  }
  void TearDown() override {
    // low stays null when the mapping failed, since the ASSERT leaves SetUp early and TearDown
    // still runs.
    if (low) munmap(low, 4096);
  }
};

TEST_P(Addr32Cases, CountAndPointerAreThirtyTwoBits) {
  const addr32_case& c = GetParam();
  at(c.code);
  u64 base = u64(reinterpret_cast<usize>(low));
  // The opcode is the last byte of each row; bit 1 is clear for INS (0x6C) and set for OUTS (0x6E,
  // 0x6F).
  bool in = (c.code.back() & 2) == 0;
  (in ? frame.rdi : frame.rsi) = c.pointer_upper | base;
  frame.rcx = c.rcx;
  vc_handler_ghcb(&frame, 0x7B);
  ASSERT_EQ(hv.exits.size(), 1u);
  EXPECT_EQ(hv.exits[0].info1 & 0x380, 0x100u);  // A32
  EXPECT_EQ(hv.exits[0].count, c.count);
  if (in)
    EXPECT_EQ(low[c.count - 1], u8(c.count));
  else
    EXPECT_EQ(hv.exits[0].buffer, bytes(low, low + c.moved));
  EXPECT_EQ(in ? frame.rdi : frame.rsi, base + c.moved);
  EXPECT_EQ(frame.rcx, c.rcx_after);
  EXPECT_EQ(frame.rip, start() + (c.done ? c.code.size() : 0));
}

INSTANTIATE_TEST_SUITE_P(Rows, Addr32Cases, ::testing::ValuesIn(addr32_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without REP one element moves and RCX is not a count, so its 99 survives. 0x215 is IN 1, STR 4,
// SZ8 0x10 and A64 0x200.
TEST_F(VcTest, SingleInsbWithoutRep) {
  u8 target = 0;
  at({0x6C});
  frame.rdi = u64(reinterpret_cast<usize>(&target));
  frame.rcx = 99;
  vc_handler_ghcb(&frame, 0x7B);
  EXPECT_EQ(hv.exits[0].count, 1u);
  EXPECT_EQ(hv.exits[0].info1 & 0xFFFF, 0x215u);
  EXPECT_EQ(target, 1);
  EXPECT_EQ(frame.rcx, 99u);
  EXPECT_EQ(frame.rdi, u64(reinterpret_cast<usize>(&target)) + 1);
}

TEST_F(VcTest, CpuidAndTimeStampThroughTheGhcb) {
  // Upper halves the instructions never write: only the low 32 bits reach the frame.
  constexpr u64 junk = 0xDEAD000000000000ull;
  fake::hypervisor().ghcb_call = [](u8* g) {
    u64 code = fake::ghcb_field(g, 0x390);
    if (code == 0x72) {
      EXPECT_EQ(fake::ghcb_field(g, 0x1F8), 0xFFFFFFFF80000000ull);
      fake::ghcb_set(g, 0x318, junk | 0x22);
      fake::ghcb_set(g, 0x308, junk | 0x33);
      fake::ghcb_set(g, 0x310, junk | 0x44);
      fake::ghcb_set(g, 0x1F8, junk | 0x8000001F);
    } else {
      fake::ghcb_set(g, 0x1F8, junk | 0xAAAA);
      fake::ghcb_set(g, 0x310, junk | 0xDDDD);
      // RCX is returned for RDTSCP alone; the RDTSC round below checks that the frame's RCX keeps
      // 0x77.
      if (code == 0x87) fake::ghcb_set(g, 0x308, junk | 0xCCCC);
    }
    fake::ghcb_set(g, 0x398, 0);
  };
  at({0x0F, 0xA2});
  frame.rax = 0xFFFFFFFF80000000ull;  // the call gets all 64 bits
  vc_handler_ghcb(&frame, 0x72);
  EXPECT_EQ(frame.rax, 0x8000001Fu);
  EXPECT_EQ(frame.rbx, 0x22u);
  EXPECT_EQ(frame.rcx, 0x33u);
  EXPECT_EQ(frame.rdx, 0x44u);
  EXPECT_EQ(frame.rip, start() + 2);
  at({0x0F, 0x31});
  frame.rcx = 0x77;
  vc_handler_ghcb(&frame, 0x6E);
  EXPECT_EQ(frame.rax, 0xAAAAu);
  EXPECT_EQ(frame.rdx, 0xDDDDu);
  EXPECT_EQ(frame.rcx, 0x77u);
  EXPECT_EQ(frame.rip, start() + 2);
  at({0x0F, 0x01, 0xF9});
  vc_handler_ghcb(&frame, 0x87);
  EXPECT_EQ(frame.rax, 0xAAAAu);
  EXPECT_EQ(frame.rcx, 0xCCCCu);
  EXPECT_EQ(frame.rdx, 0xDDDDu);
  EXPECT_EQ(frame.rip, start() + 3);
}

// A register counts as answered only if its valid bit was set during this exchange. The handler
// clears the valid bits on entry, so a bit left by an earlier exchange must not vouch for a stale
// value.
TEST_F(VcTest, AReplyRegisterNotMarkedValidTerminates) {
  struct missing_case {
    const char* name;
    bytes code;
    u64 exit_code;
    u32 missing;  // GHCB offset of the register left invalid
    // The hypervisor leaves the register's valid bit alone, after an exchange that set it.
    bool left_from_before;
  } cases[] = {
      {"cpuid_rbx", {0x0F, 0xA2}, 0x72, 0x318, false},
      {"rdtsc_rdx", {0x0F, 0x31}, 0x6E, 0x310, false},
      {"rdtscp_rcx", {0x0F, 0x01, 0xF9}, 0x87, 0x308, false},
      {"cpuid_rdx_valid_before", {0x0F, 0xA2}, 0x72, 0x310, true},
      {"rdtsc_rax_valid_before", {0x0F, 0x31}, 0x6E, 0x1F8, true},
  };
  for (const auto& c : cases) {
    // For the rows with an earlier exchange, the first call gets a full reply and the second omits
    // the register. The lambda holds this flag by reference, so clearing it switches the reply.
    bool complete = c.left_from_before;
    fake::hypervisor().ghcb_call = [&](u8* g) {
      for (u32 reg : {0x1F8u, 0x308u, 0x310u, 0x318u}) {
        if (reg != c.missing || complete)
          fake::ghcb_set(g, reg, 1);
        else if (!c.left_from_before)
          fake::ghcb_set(g, reg, 1, /*valid=*/false);
      }
      fake::ghcb_set(g, 0x398, 0);
    };
    if (complete) {
      at(c.code);
      vc_handler_ghcb(&frame, c.exit_code);
      // Makes sure the old bit really stands before the second call; otherwise the row would prove
      // nothing.
      ASSERT_TRUE(fake::ghcb_valid(reinterpret_cast<u8*>(&ghcb_page), c.missing)) << c.name;
      complete = false;
    }
    at(c.code);
    frame.rip = start();
    EXPECT_EQ(terminated_with([&] { vc_handler_ghcb(&frame, c.exit_code); }), (term{0, 0})) << c.name;
    EXPECT_EQ(frame.rip, start()) << c.name;
  }
}

// With no CPUID page the hypervisor is asked, with the processor's enabled features.
TEST_F(VcTest, CpuidThroughTheGhcbSendsTheEnabledFeatures) {
  struct xcr0_case {
    u64 cr4;
    u64 xcr0_sent;
  } cases[] = {
      {1ull << 18, 0x7},  // CR4.OSXSAVE: XCR0 as XGETBV reads it
      {0, 1},             // without it XGETBV would fault: x87 only
  };
  // 0x7 enables x87, SSE and AVX state, which is distinct from the handler's fallback value of 1.
  fake::hypervisor().xcr = {0x7};
  for (const auto& c : cases) {
    fake::system_regs().cr4 = c.cr4;
    u64 sent = 0;
    bool valid = false;
    fake::hypervisor().ghcb_call = [&](u8* g) {
      sent = fake::ghcb_field(g, 0x3E8);
      valid = fake::ghcb_valid(g, 0x3E8);
      for (u32 reg : {0x1F8u, 0x308u, 0x310u, 0x318u}) fake::ghcb_set(g, reg, 0);
      fake::ghcb_set(g, 0x398, 0);
    };
    at({0x0F, 0xA2});
    frame.rax = 0xD;
    vc_handler_ghcb(&frame, 0x72);
    EXPECT_EQ(sent, c.xcr0_sent) << std::hex << c.cr4;
    EXPECT_TRUE(valid) << std::hex << c.cr4;
  }
}

// An entry in the CPUID page settles the leaf: its EAX is returned and the hypervisor is never
// called.
TEST_F(VcTest, CpuidFromThePageNeedsNoCall) {
  cpuid_page_copy.count = 1;
  cpuid_page_copy.entries[0] = {0x80000000, 0, 1, 0, 0x80000021, 1, 2, 3, 0};
  at({0x0F, 0xA2});
  frame.rax = 0x80000000;
  vc_handler_ghcb(&frame, 0x72);
  EXPECT_EQ(frame.rax, 0x80000021u);
  EXPECT_EQ(fake::hypervisor().ghcb_calls, 0);
}

// Each row must be refused before any call goes out. 0x4E lies in the exception intercept range
// 0x40 to 0x5F and is rejected before decoding. SWAPGS differs from RDTSCP only in its third byte,
// so comparing two bytes would not be enough. A prefixed CPUID fails because the comparison starts
// at RIP, on the prefix.
TEST_F(VcTest, FailuresTerminateWithTheGeneralReason) {
  struct failing {
    const char* name;
    bytes code;
    u64 exit_code;
  } cases[] = {
      {"exception_intercept", {0x0F, 0xA2}, 0x4E},
      {"unknown_exit", {0x0F, 0xA2}, 0x7C},
      {"ioio_not_port_instruction", {0x90}, 0x7B},
      {"undecodable", {0xC4, 0xE1, 0x79, 0x7A, 0xC0}, 0x7B},
      // Exits the hypervisor injects where their instruction does not stand.
      {"cpuid_exit_at_mov", {0xB8, 0x01, 0x00, 0x00, 0x00}, 0x72},
      {"cpuid_exit_at_prefixed_cpuid", {0x66, 0x0F, 0xA2}, 0x72},
      {"rdtsc_exit_at_cpuid", {0x0F, 0xA2}, 0x6E},
      {"rdtscp_exit_at_rdtsc", {0x0F, 0x31}, 0x87},
      {"rdtscp_exit_at_swapgs", {0x0F, 0x01, 0xF8}, 0x87},
  };
  for (const auto& c : cases) {
    at(c.code);
    EXPECT_EQ(terminated_with([&] { vc_handler_ghcb(&frame, c.exit_code); }), (term{0, 0})) << c.name;
    EXPECT_EQ(fake::hypervisor().ghcb_calls, 0) << c.name;
  }
  // A hypervisor error, and an IN whose RAX does not come back.
  fake::hypervisor().ghcb_call = [](u8* g) { fake::ghcb_set(g, 0x398, 2); };
  at({0xEC});
  EXPECT_EQ(terminated_with([&] { vc_handler_ghcb(&frame, 0x7B); }), (term{0, 0}));
  fake::hypervisor().ghcb_call = [](u8* g) {
    fake::ghcb_set(g, 0x1F8, 0x55, /*valid=*/false);
    fake::ghcb_set(g, 0x398, 0);
  };
  // The bytes need no new setup: the failed call before left RIP on the same IN.
  EXPECT_EQ(terminated_with([&] { vc_handler_ghcb(&frame, 0x7B); }), (term{0, 0}));
}

// A lookup error other than "no page" is the end: no handler turns it into a question to
// the hypervisor or an answer of its own. Here leaf 0xD's size misses an enabled component.
TEST_F(VcTest, ACpuidLookupThatCannotBeAnsweredTerminates) {
  fake::system_regs().cr4 = 1ull << 18;
  cpuid_std_max = 0xD;
  cpuid_page_copy.count = 1;
  cpuid_page_copy.entries[0] = {0xD, 0, 1, 0, 0x7, 0, 0, 0, 0};
  // Both handlers share the page lookup but have different ways to ask the hypervisor, by MSR or
  // by GHCB call, so both are offered a usable answer.
  for (auto handler : {vc_handler_early, vc_handler_ghcb}) {
    // A hypervisor that would answer, either way it is asked.
    fake::reset_hypervisor();
    fake::hypervisor().xcr = {0x7};
    fake::hypervisor().msr_reply = [](u64) -> u64 { return 0x240ull << 32 | 0x005; };
    fake::hypervisor().ghcb_call = [](u8* g) {
      for (u32 reg : {0x1F8u, 0x308u, 0x310u, 0x318u}) fake::ghcb_set(g, reg, 0x240);
      fake::ghcb_set(g, 0x398, 0);
    };
    frame = {};
    at({0x0F, 0xA2});
    frame.rax = 0xD;
    EXPECT_EQ(terminated_with([&] { handler(&frame, 0x72); }), (term{0, 0}));
    EXPECT_EQ(frame.rip, start());
    EXPECT_EQ(fake::hypervisor().ghcb_calls, 0);
    // 0x100 is the termination request. A CPUID question through the MSR would appear in the list
    // before it.
    EXPECT_EQ(fake::hypervisor().msr_requests, (std::vector<u64>{0x100}));  // only the end
  }
}

TEST_F(VcTest, FirstUseSetsUpTheGhcb) {
  at({0xEC});
  vc_handler_ghcb(&frame, 0x7B);
  EXPECT_EQ(boot_ghcb, &ghcb_page);
  EXPECT_EQ(page_attr_calls(), (std::vector<std::string>{"decrypt"}));
  fail_page_attr("decrypt");
  // Forces the setup to run again, this time with the page change failing. RIP has already moved
  // past the IN, which does not matter because the handler ends before it reads any instruction.
  boot_ghcb = nullptr;
  EXPECT_EQ(terminated_with([&] { vc_handler_ghcb(&frame, 0x7B); }), (term{0, 0}));
}

TEST_F(VcTest, EarlyHandlerAnswersCpuidAndChecksPlausibility) {
  u64 answer_eax = 0x8000001F;
  fake::hypervisor().msr_reply = [&](u64 req) -> u64 {
    // The MSR protocol returns one register per request, chosen by bits 30 and 31, with the value
    // in the upper half of the reply. Index 0 is EAX.
    u32 idx = (req >> 30) & 3;
    return (idx == 0 ? answer_eax : 0x99) << 32 | 0x005;
  };
  frame = {};
  at({0x0F, 0xA2});
  frame.rax = 0x80000000;
  vc_handler_early(&frame, 0x72);
  EXPECT_EQ(frame.rax, 0x8000001Fu);
  EXPECT_EQ(frame.rbx, 0x99u);
  EXPECT_EQ(frame.rip, start() + 2);
  at({0x0F, 0xA2});
  // One below 0x8000001F: a highest leaf that would hide the SEV leaf from the guest.
  answer_eax = 0x8000001E;
  frame.rax = 0x80000000;
  EXPECT_EQ(terminated_with([&] { vc_handler_early(&frame, 0x72); }), (term{0, 0}));
  answer_eax = 0x1;  // leaf 0x8000001F without the SEV bit
  // RAX has to be loaded again because the handler writes the registers before it checks them. RIP
  // moves only after the check, so the code can be used as it is.
  frame.rax = 0x8000001F;
  EXPECT_EQ(terminated_with([&] { vc_handler_early(&frame, 0x72); }), (term{0, 0}));
  EXPECT_EQ(terminated_with([&] { vc_handler_early(&frame, 0x7B); }), (term{0, 0}));
}

TEST_F(VcTest, EarlyHandlerServesCpuidOnlyWhereItStands) {
  for (const bytes& code : {bytes{0xB8, 0x01, 0x00, 0x00, 0x00}, bytes{0x0F, 0x31}, bytes{0x66, 0x0F, 0xA2}}) {
    fake::reset_hypervisor();
    // A well-formed reply that would do for leaf 1, so only the comparison of the bytes at RIP can
    // stop the handler.
    fake::hypervisor().msr_reply = [](u64) -> u64 { return 0x1ull << 32 | 0x005; };
    frame = {};
    at(code);
    frame.rax = 1;
    EXPECT_EQ(terminated_with([&] { vc_handler_early(&frame, 0x72); }), (term{0, 0}));
    EXPECT_EQ(fake::hypervisor().msr_requests, (std::vector<u64>{0x100}));  // nothing asked
    EXPECT_EQ(frame.rip, start());
    EXPECT_EQ(frame.rax, 1u);
  }
}

}  // namespace
