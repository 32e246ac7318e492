#pragma once
// What the placement tests share: a block in fake physical memory, a console whose serial
// output is captured, a halt that throws, and the placement state reset between tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/placement/kaslr.h"
#include "testing/fakes/fake_hw.h"

extern "C" u32 paging_5level_active;

namespace placement_test {

struct halted {};

inline std::string& console_text() {
  static std::string text;
  return text;
}

inline u8 console_read(u16) { return 0x20; }  // transmitter always empty
inline void console_write_byte(u8 v, u16 port) {
  if (port == 0x3F8 && v != '\r') console_text() += char(v);
}
inline void console_write_word(u16, u16) {}

class Fixture : public ::testing::Test {
 protected:
  static constexpr u64 block_addr = 0x8000;

  void SetUp() override {
    fake::reset();
    fake::cpu().on_halt = [] { throw halted{}; };
    placement = {};
    paging_5level_active = 0;
    console_text().clear();
    port_hook_table = {console_read, console_write_byte, console_write_word};
    early_serial_port = 0x3F8;
    screen_cols = screen_rows = 0;
    block = reinterpret_cast<boot_param_block*>(fake::phys_add(block_addr, sizeof(boot_param_block)));
    param_block_ptr = block;
  }
  void TearDown() override {
    param_block_ptr = nullptr;
    port_hook_table = {};
    early_serial_port = 0;
    fake::reset();
  }

  // The command line as a loader leaves it in physical memory.
  void set_cmdline(const std::string& text, u64 at = 0x20000) {
    u8* p = fake::phys_add(at, text.size() + 1);
    std::memcpy(p, text.c_str(), text.size() + 1);
    block->header.cmdline_addr_lo = u32(at);
  }

  // The warnings printed so far, without the blank lines around each.
  std::string warnings() const {
    std::string out;
    for (char c : console_text())
      if (c != '\n' || (!out.empty() && out.back() != '\n')) out += c;
    return out;
  }

  boot_param_block* block = nullptr;
};

}  // namespace placement_test
