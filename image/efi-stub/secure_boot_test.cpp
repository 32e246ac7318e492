#include "image/efi-stub/secure_boot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/format/param_block.h"
#include "testing/fakes/fake_firmware.h"

namespace {

using fake_efi::width;
const width widths[] = {width::w64, width::w32};
const char* name(width w) { return w == width::w64 ? "64-bit" : "32-bit"; }

// Attribute bits written out, so the expectations do not lean on the constants the stub uses.
constexpr u32 nv = 1, bs = 2, rt = 4;

struct var {
  std::u16string name;
  const efi_guid* vendor;
  u32 attributes;
  std::vector<u8> data;
};

void put(fake_efi::firmware& f, const var& v) {
  // Keyed by name and vendor together: the same name under another vendor is a different variable.
  f.variables[{v.name, fake_efi::guid_key(*v.vendor)}] = {v.attributes, v.data};
}

const efi_guid* global = &efi_guids::global_variable;
const efi_guid* mok = &efi_guids::mok_variable;

TEST(SecureBootState, Rows) {
  const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
  const std::string unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
  struct row {
    const char* what;
    std::vector<var> vars;
    std::vector<efi_status> scripted;  // GetVariable answers, in call order
    u8 state;
    std::string console;
  };
  const var sb1 = {u"SecureBoot", global, bs | rt, {1}};
  const var setup0 = {u"SetupMode", global, bs | rt, {0}};
  const std::vector<row> rows = {
      {"no variables", {}, {}, secure_boot::disabled, ""},
      {"SecureBoot 0", {{u"SecureBoot", global, bs | rt, {0}}, setup0}, {}, secure_boot::disabled, ""},
      {"enforced, user mode", {sb1, setup0}, {}, secure_boot::enabled, enabled},
      {"enforced but in setup mode", {sb1, {u"SetupMode", global, bs | rt, {1}}}, {},
       secure_boot::disabled, ""},
      {"no SetupMode counts as 0", {sb1}, {}, secure_boot::enabled, enabled},
      {"only 1 is setup mode", {sb1, {u"SetupMode", global, bs | rt, {2}}}, {},
       secure_boot::enabled, enabled},
      {"an unreadable SetupMode counts as 0", {sb1, {u"SetupMode", global, bs | rt, {1}}},
       {fake_efi::pass, efi::device_error}, secure_boot::enabled, enabled},
      {"a zero-byte SecureBoot leaves the byte 0", {{u"SecureBoot", global, bs | rt, {}}}, {},
       secure_boot::disabled, ""},
      {"a two-byte SecureBoot", {{u"SecureBoot", global, bs | rt, {1, 0}}}, {},
       secure_boot::indeterminate, unknown},
      {"an unreadable SecureBoot", {sb1}, {efi::device_error}, secure_boot::indeterminate, unknown},
      {"the SecureBoot variable under another vendor", {{u"SecureBoot", mok, bs | rt, {1}}}, {},
       secure_boot::disabled, ""},
      {"MokSBStateRT 1, volatile", {sb1, setup0, {u"MokSBStateRT", mok, bs | rt, {1}}}, {},
       secure_boot::disabled, ""},
      {"MokSBStateRT 1, non-volatile", {sb1, setup0, {u"MokSBStateRT", mok, nv | bs | rt, {1}}}, {},
       secure_boot::enabled, enabled},
      {"MokSBStateRT 0, volatile", {sb1, setup0, {u"MokSBStateRT", mok, bs | rt, {0}}}, {},
       secure_boot::enabled, enabled},
      {"MokSBStateRT under the global vendor", {sb1, setup0, {u"MokSBStateRT", global, bs | rt, {1}}},
       {}, secure_boot::enabled, enabled},
      {"an unreadable MokSBStateRT overrides nothing",
       {sb1, setup0, {u"MokSBStateRT", mok, bs | rt, {1}}},
       {fake_efi::pass, fake_efi::pass, efi::device_error}, secure_boot::enabled, enabled},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      for (const auto& v : r.vars) put(f, v);
      f.scripted[fake_efi::service::get_variable] = {r.scripted.begin(), r.scripted.end()};
      EXPECT_EQ(detect_secure_boot_state(), r.state) << r.what << ", " << name(w);
      EXPECT_EQ(f.console_text(), r.console) << r.what << ", " << name(w);
      EXPECT_EQ(f.calls[fake_efi::service::set_variable], 0) << r.what;
    }
  }
}

TEST(MemoryOverwriteRequest, Rows) {
  const std::u16string mor = u"MemoryOverwriteRequestControl";
  const std::string key = fake_efi::guid_key(efi_guids::memory_only_reset_control);
  struct row {
    const char* what;
    bool exists;
    efi_status probe;  // GetVariable's answer instead of the store's, or pass
    efi_status set;
    // True when the variable must hold 1 afterwards; a refused write is still attempted, but
    // leaves this false.
    bool written;
  };
  const std::vector<row> rows = {
      {"no such variable: nothing written", false, fake_efi::pass, fake_efi::pass, false},
      {"the variable exists: 1, non-volatile, for boot and run time", true, fake_efi::pass,
       fake_efi::pass, true},
      {"a probe that fails otherwise still asks", false, efi::device_error, fake_efi::pass, true},
      {"a refused write is ignored", true, fake_efi::pass, efi::write_protected, false},
  };
  for (width w : widths) {
    for (const auto& r : rows) {
      auto& f = fake_efi::make(w);
      // Starts at 0, so a 1 found afterwards can only come from the stub.
      if (r.exists) f.variables[{mor, key}] = {nv | bs | rt, {0}};
      f.scripted[fake_efi::service::get_variable] = {r.probe};
      f.scripted[fake_efi::service::set_variable] = {r.set};
      request_memory_overwrite();
      const std::string where = std::string(r.what) + ", " + name(w);
      // The whole "or" is the condition of the choice between 1 and 0: the refused write counts as
      // one call although nothing is stored.
      EXPECT_EQ(f.calls[fake_efi::service::set_variable], r.written || r.set != fake_efi::pass ? 1 : 0)
          << where;
      auto it = f.variables.find({mor, key});
      if (r.written) {
        // The row with a failing probe has no variable beforehand, so there the write has created
        // it.
        ASSERT_NE(it, f.variables.end()) << where;
        EXPECT_EQ(it->second.attributes, nv | bs | rt) << where;
        EXPECT_EQ(it->second.data, std::vector<u8>{1}) << where;
      } else if (!r.exists) {
        EXPECT_EQ(it, f.variables.end()) << where;
      }
      EXPECT_EQ(f.console_text(), "") << where;
    }
  }
}

}  // namespace
