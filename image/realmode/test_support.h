#pragma once
// Shared set-up of the real-mode tests: a fresh fake machine and BIOS for every test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/realmode/block.h"
#include "image/realmode/realmode.h"
#include "testing/fakes/bios_gate_fake.h"
#include "testing/fakes/realmode_machine_fake.h"

class realmode_test : public ::testing::Test {
 protected:
  void SetUp() override {
    rm_machine_reset();
    bios_fake_reset();
  }

  // Puts a command line in low memory and points the block at it.
  static void set_cmdline(const std::string& text, u32 linear = 0x20000) {
    rm_machine().put_phys_text(linear, text);
    blk::put32(blk::cmdline_addr_lo, linear);
  }

  static std::string serial_out(u16 base = 0x3F8) { return rm_machine().uarts[base].out; }
};
