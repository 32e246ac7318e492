// UEFI boots about the security state: Secure Boot with the image signed at test time, refused
// unsigned, and off; a TPM 2.0 (swtpm) whose event log the stub hands over with its PCR 9
// measurements, checked against the TPM's own PCR 9; and no memory-overwrite request written.
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/boot/process.h"
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hex(d, sizeof d);
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string utf16le(const std::string& ascii, bool terminator) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  if (terminator) out += std::string(2, '\0');
  return out;
}

// The PCR 9 event with this tag, as the probe numbered them, or -1.
int event_with_tag(const report& r, const std::string& tag) {
  const std::string* n = r.find("tpm_pcr9_events");
  for (int i = 0; n && i < std::stoi(*n); ++i) {
    const std::string* t = r.find("tpm_pcr9_" + std::to_string(i) + "_tag");
    if (t && *t == tag) return i;
  }
  return -1;
}

// The tagged event's digest is the SHA-256 of exactly these bytes.
after_boot_check measured(const std::string& tag, std::function<std::string(const boot_outcome&)> bytes,
                          const std::string& what) {
  return [=](const boot_outcome& o) -> std::vector<std::string> {
    const int i = event_with_tag(o.r, tag);
    if (i < 0) return {"no PCR 9 event with tag " + tag + " (" + what + ")"};
    const std::string* d = o.r.find("tpm_pcr9_" + std::to_string(i) + "_sha256");
    const std::string want = sha256_hex(bytes(o));
    if (!d || *d != want)
      return {"the " + what + " event's SHA-256 is " + (d ? *d : "missing") + ", expected " + want};
    return {};
  };
}

// Replaying the log's PCR 9 events from zero gives the value the TPM reports.
std::vector<std::string> pcr9_replays(const boot_outcome& o) {
  const std::string* n = o.r.find("tpm_pcr9_events");
  const std::string* value = o.r.find("tpm_pcr9_value");
  if (!n || !value) return {"no PCR 9 events or value reported"};
  std::string pcr(32, '\0');
  for (int i = 0; i < std::stoi(*n); ++i) {
    const std::string* d = o.r.find("tpm_pcr9_" + std::to_string(i) + "_sha256");
    if (!d || d->size() != 64) return {"PCR 9 event " + std::to_string(i) + " has no SHA-256 digest"};
    pcr = unhex(sha256_hex(pcr + unhex(*d)));
  }
  const std::string replayed = hex(reinterpret_cast<const unsigned char*>(pcr.data()), 32);
  if (*value != replayed) return {"PCR 9 reads " + *value + ", the log replays to " + replayed};
  return {};
}

// The firmware keeps no such variable: after the boot the store holds none, so the stub wrote none.
std::vector<std::string> no_memory_overwrite_variable(const boot_outcome& o) {
  const std::string store = read_file(o.dir / "vars.fd");
  if (store.empty()) return {"cannot read the variable store"};
  if (store.find(utf16le("MemoryOverwriteRequestControl", false)) != std::string::npos)
    return {"the variable store holds a MemoryOverwriteRequestControl variable"};
  return {};
}

// OVMF's -kernel hands over its -append text in UTF-16 with the terminating 0 unit; with an
// initrd it adds the initrd's name for the file way.
constexpr const char* tpm_cmdline = "nokaslr probe.token=tpm-9c41";
constexpr const char* tpm_initrd_cmdline = "nokaslr probe.token=tpm-initrd-3e57";
const std::string tpm_initrd_options = std::string(tpm_initrd_cmdline) + " initrd=initrd";

// The facts of a TCG 2 log handed over whole, beside the firmware's final-events table.
// The load options' event: the digest of the UTF-16 options with their terminating 0.
after_boot_check options_measured(const std::string& options) {
  return measured(
      "0x8f3b22ed", [options](const boot_outcome&) { return utf16le(options, true); },
      "load options");
}

std::vector<expectation> tpm_log(std::vector<expectation> more) {
  return std::vector<expectation>{
             equals("tpm_log_format", "2"),
             equals("tpm_log_walk", "whole"),
             equals("tpm_log_tail_zero", "yes"),
             equals("tpm_final_events_table", "found"),
             equals("tpm_final_events_consistent", "yes"),
         } +
         more;
}

std::vector<expectation> tagged_event(int i, const std::string& tag, const std::string& text) {
  const std::string k = "tpm_pcr9_" + std::to_string(i);
  return {equals(k + "_type", "0x6"), equals(k + "_tag", tag),
          equals(k + "_text_size", std::to_string(text.size() + 1)), equals(k + "_text", text)};
}

}  // namespace

std::vector<scenario> efi_security_scenarios() {
  return {
      {
          .name = "ovmf_secure_boot_signed_enabled",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {equals("cmdline", ""), equals("loader_type", "0x21"),
                                equals("secure_boot_state", "3")}),
          .time_limit_s = 110,
          .serial_contains = {"EFI stub: UEFI Secure Boot is enabled."},
          .efi = {.secure_boot = true, .sign_image = true},
      },
      {
          .name = "ovmf_secure_boot_unsigned_refused",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .time_limit_s = 110,
          .serial_contains = {"BdsDxe: failed to load Boot0001", "Access Denied"},
          .efi = {.secure_boot = true, .refused = true},
          .monitor = {{.wait_for = "No bootable option or device was found", .commands = {"quit"}}},
      },
      {
          // The plain firmware: Secure Boot off, and no TPM, so no log table and a boot as ever.
          .name = "ovmf_plain_secure_boot_disabled_no_tpm_table",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {equals("cmdline", ""), equals("loader_type", "0x21"),
                                equals("secure_boot_state", "2"), equals("tpm_log_table", "none")}),
          .time_limit_s = 100,
          .serial_lacks = {"Secure Boot is enabled"},
      },
      {
          // The load options measured into PCR 9 as a tagged event; the copied log replays to
          // the TPM's own PCR 9.
          .name = "ovmf_tpm_load_options_measured",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = tpm_cmdline,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", std::vector<expectation>{equals("cmdline", tpm_cmdline),
                                                        equals("tpm_pcr9_events", "1")} +
                               tpm_log(tagged_event(0, "0x8f3b22ed", "LOADED_IMAGE::LoadOptions"))),
          .time_limit_s = 100,
          .efi = {.tpm = true},
          .after_boot = {options_measured(tpm_cmdline),
                         pcr9_replays},
      },
      {
          // The same measurement through 32-bit firmware's TCG2 protocol, reached through the
          // thunk from the .compat entry that systemd-boot IA32 calls with the options.
          .name = "ovmf32_tpm_load_options_measured",
          .loader = loader_kind::ovmf32_systemd_boot,
          .cmdline = tpm_cmdline,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL32", std::vector<expectation>{
                                                equals("cmdline", tpm_cmdline),
                                                // No keys enrolled in the IA32 store: its
                                                // variables, read through the thunk, say
                                                // Secure Boot is off.
                                                equals("secure_boot_state", "2"),
                                                equals("tpm_pcr9_events", "1")} +
                                                tpm_log(tagged_event(0, "0x8f3b22ed",
                                                                     "LOADED_IMAGE::LoadOptions"))),
          .time_limit_s = 100,
          .efi = {.tpm = true},
          .after_boot = {options_measured(tpm_cmdline),
                         pcr9_replays},
      },
      {
          // Both inputs measured: the options when the command line is made, then the initrd
          // the stub took through LoadFile2, whose digest is that of the file QEMU was given.
          .name = "ovmf_tpm_initrd_through_load_file2_measured",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = tpm_initrd_cmdline,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", std::vector<expectation>{equals("cmdline", tpm_initrd_options),
                                                        equals("tpm_pcr9_events", "2")} +
                               tpm_log(tagged_event(0, "0x8f3b22ed", "LOADED_IMAGE::LoadOptions") +
                                       tagged_event(1, "0x8f3b22ec", "Zevol initrd"))),
          .time_limit_s = 100,
          .serial_contains = {"EFI stub: Loaded initrd from ZEVOL_EFI_INITRD_MEDIA_GUID device path",
                              "EFI stub: Measured initrd data into PCR 9"},
          .efi = {.tpm = true, .initrd_files = {{"", 1536 * 1024 + 40}}},
          .after_boot = {options_measured(tpm_initrd_options),
                         measured("0x8f3b22ec",
                                  [](const boot_outcome& o) { return read_file(o.dir / "initrd-all.bin"); },
                                  "initrd"),
                         pcr9_replays},
      },
      {
          .name = "ovmf_tpm_no_memory_overwrite_request_written",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = efi_machine,
          .expected = efi_stub_boot("EL64", {equals("cmdline", ""), equals("tpm_log_format", "2")}),
          .time_limit_s = 100,
          .efi = {.tpm = true},
          .after_boot = {no_memory_overwrite_variable},
      },
  };
}

}  // namespace ki::boot
