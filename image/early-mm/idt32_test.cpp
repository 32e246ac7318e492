// The 32-bit gate writer of head_entry32, run on the host in compatibility mode: the bytes of
// every gate it writes, for handlers across the address range.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "image/format/types.h"

extern "C" {
void idt_gate_32bit();
void run_gate32(u32 low, u32 handler, u32 vector, u32 table);
extern const u8 run32_blob[], run32_blob_end[];
// idt_install_32bit's handler; only an address here.
void vc_handler_32bit() {}
}

namespace {

class Gate32 : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, 0x5000, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "no memory below 4 GiB";
    low = static_cast<u8*>(p);
    std::memcpy(low, run32_blob, run32_blob_end - run32_blob);
    // The writer has no addresses of its own: a copy runs anywhere.
    std::memcpy(low + 0x100, reinterpret_cast<const void*>(idt_gate_32bit), 0x40);
  }
  void TearDown() override {
    if (low) munmap(low, 0x5000);
  }
  u32 at(u32 offset) const { return u32(reinterpret_cast<u64>(low) + offset); }
  u8* table() const { return low + 0x4000; }  // 32 gates of 8 bytes, past the stack
  u8* low = nullptr;
};

TEST_F(Gate32, EveryGateHasTheProcessorsByteLayoutAndTouchesNothingElse) {
  std::memset(table(), 0xA5, 256);
  struct { u32 handler, vector; } rows[] = {
      {0x00000000, 0}, {0x12345678, 29}, {0xFFFFFFFF, 31}, {0x0010ABCD, 14}};
  std::vector<u8> want(256, 0xA5);
  for (const auto& r : rows) {
    run_gate32(at(0), r.handler, r.vector, at(0x4000));
    // offset 0-15, selector 0x08, then 0x8E00 (present, ring 0, 32-bit interrupt gate) and
    // offset 16-31.
    const u8 gate[8] = {u8(r.handler), u8(r.handler >> 8), 0x08, 0x00,
                        0x00, 0x8E, u8(r.handler >> 16), u8(r.handler >> 24)};
    std::memcpy(&want[8 * r.vector], gate, 8);
  }
  EXPECT_EQ(std::vector<u8>(table(), table() + 256), want);
}

}  // namespace
