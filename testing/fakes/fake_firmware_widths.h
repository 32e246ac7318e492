#pragma once
// Runs a fixture's tests against 64-bit and against 32-bit fake firmware: derive the fixture
// from fake_efi::in_both_widths, write its tests with TEST_P and name it once with
// KI_IN_BOTH_WIDTHS(fixture). Every fake_efi::make() in such a test makes firmware of the
// test's width.
#include <gtest/gtest.h>

#include <string>

#include "testing/fakes/fake_firmware.h"

namespace fake_efi {

struct in_both_widths : ::testing::TestWithParam<width> {
  void SetUp() override { default_width = GetParam(); }
  void TearDown() override { default_width = width::w64; }
  static bool is32() { return default_width == width::w32; }
};

inline std::string width_name(const ::testing::TestParamInfo<width>& info) {
  return info.param == width::w64 ? "fw64" : "fw32";
}

}  // namespace fake_efi

#define KI_IN_BOTH_WIDTHS(fixture)                                                               \
  INSTANTIATE_TEST_SUITE_P(BothWidths, fixture,                                                 \
                           ::testing::Values(fake_efi::width::w64, fake_efi::width::w32),      \
                           fake_efi::width_name)
