#pragma once
// The boot scenarios: how the image is started and what the probe kernel must then report.
// Each row is one CTest test boot_<name>; CMake reads the names from scenarios.cpp.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/boot/expect.h"

namespace ki::boot {

enum class loader_kind {
  grub_bios,    // a grub-mkrescue CD, SeaBIOS, GRUB's 32-bit load command: the 32-bit entry
  grub_bios16,  // the same CD with GRUB's real-mode load command: the real-mode entry
  qemu_kernel,  // QEMU's own -kernel/-append under SeaBIOS: the real-mode entry
  stub_bios,    // our own boot-sector loader under SeaBIOS: the real-mode entry (stub_loader.h)
  // OVMF x64 on q35 (disk_efi.cpp):
  ovmf_esp,     // \EFI\BOOT\BOOTX64.EFI on a FAT system partition, no options: the PE entry
  ovmf_shell,   // the UEFI shell runs startup.nsh, which starts the image with the command line
  ovmf_kernel,  // OVMF's own -kernel/-append
  grub_efi,     // a grub-mkrescue CD booted by OVMF: GRUB's EFI load command, the handover entry
  systemd_boot, // systemd-boot from a system partition, a loader entry of kind efi with options
  systemd_boot_kernel_entry,  // the same, a kernel entry for the image, with initrd lines
  handover64,   // our own loader (efi-loader/) as BOOTX64.EFI: the 64-bit handover entry
  // 32-bit OVMF (its Secure Boot build, SMM on q35) on a 64-bit processor:
  ovmf32_systemd_boot,  // systemd-boot IA32 as BOOTIA32.EFI, a kernel entry: the .compat entry
  ovmf32_kernel,        // OVMF IA32's own -kernel/-initrd/-append
  ovmf32_handover,      // our own loader as BOOTIA32.EFI: the 32-bit handover entry
  ovmf32_grub,          // a grub-mkrescue CD: GRUB i386-efi's EFI load command, the handover
};

// An initrd file: the next `bytes` bytes of the probe kernel's check sequence, so that the files
// laid end to end in order are one prefix of it, which the probe kernel checks.
struct initrd_file {
  std::string path;  // on the system partition, "/"-separated (unused by OVMF's -initrd)
  unsigned long long bytes = 0;
};

// How a UEFI scenario's image and system partition differ from the plain ones.
struct efi_options {
  bool corrupt_packed_kernel = false;  // the image's packed kernel loses its magic
  bool fallback_disk = false;  // a second system partition with a sound image boots next
  int boots = 1;               // repeated boots (any loader), each checked; placements are compared
  int distinct_placements = 0; // at least this many different physical and virtual addresses
  bool same_placement = false;  // every boot lands at the same addresses
  // At least one boot puts the kernel at or above this physical address (hex), unless empty.
  std::string some_placement_at_least;
  // OVMF's Secure Boot build with its test key enrolled in PK, KEK and db (q35 with SMM).
  bool secure_boot = false;
  bool sign_image = false;  // the image is signed with that test key at test time
  // The firmware refuses the image: no kernel runs, and the run ends when the firmware has
  // given up (a monitor step quits QEMU).
  bool refused = false;
  bool tpm = false;  // swtpm as a TPM 2.0 on tpm-crb, started and stopped with the run
  std::vector<std::string> distinct_values;  // report keys whose value differs on every boot
  // Placed on the medium: on the system partition, or all of them as OVMF's -initrd file; the
  // systemd_boot_kernel_entry names each in an initrd line.
  std::vector<initrd_file> initrd_files;
  // The kernel must be handed exactly these files, in order: their digest, size and check.
  bool initrd_handed = true;
  int initrd_measured_event = -1;  // this PCR 9 event of the TPM log has the initrd's digest
};

// Two texts of the serial line that must appear at least `seconds` apart, the first first
// (a wait the image makes itself).
struct serial_gap {
  std::string first, then;
  int seconds = 0;
};

// What a check after the boot may look at besides the report.
struct boot_outcome {
  const report& r;
  const std::string& serial_log;
  std::filesystem::path dir;  // the boot's work directory (variable store, initrd, ...)
};
// Problems found, as readable lines; empty when all is well.
using after_boot_check = std::function<std::vector<std::string>(const boot_outcome&)>;

// What the stub loader announces in the header, and the MBR signature of its disk.
struct stub_loader_options {
  bool heap = true;  // sets load_mode_flags bit 7 and the heap limit below
  unsigned heap_limit = 0;
  unsigned disk_signature = 0;
  unsigned stack_segment = 0x7000;  // 0x1000 is the setup's own segment
  unsigned stack_pointer = 0xFFF0;
  bool pre_switch_hook = false;  // a routine of the loader's that prints "stub-hook"
  unsigned setup_sectors = 40;    // sector 0 and the setup's 39: fewer make a short load
  bool mirror_screen = false;     // BIOS teletype output also goes to the serial port
  bool a20_off = false;           // closes the fast A20 gate before entering the setup
  // A careless loader and BIOS: dirty work area and heap, its own entry address reporting
  // the hand-over state, a hook checking what the BIOS gate restored, video services that
  // return with the direction flag, FS, GS and the upper half of ESP changed.
  bool hostile = false;
};

// One step of a conversation with QEMU's monitor (monitor.h).
struct monitor_step {
  std::string wait_for;                // a text the serial line shows first
  std::string screen_contains;         // then on the text screen, unless empty
  std::vector<std::string> commands;   // then sent, for example "sendkey ret"
};

struct scenario {
  std::string name;
  loader_kind loader;
  std::string cmdline;                 // what the loader is told to pass
  std::vector<std::string> qemu_args;  // besides the ones every run gets
  std::vector<expectation> expected;
  int time_limit_s = 50;
  std::vector<std::string> serial_contains;  // texts the serial log must hold
  std::vector<std::string> serial_lacks;     // texts it must not hold
  std::vector<unsigned> mbr_disks;  // extra raw disks, each with this MBR disk signature
  bool expect_halt = false;  // the image stops the machine itself: no report, the run times out
  stub_loader_options stub = {};
  efi_options efi = {};
  // The probe kernel's check words as an initrd of this size, for the loaders that take one
  // (QEMU's and OVMF's -kernel, our handover loader).
  unsigned initrd_bytes = 0;
  int boots_at_once = 1;  // repeated boots run this many at a time, each in a directory of its own
  std::vector<monitor_step> monitor;  // talks to QEMU's monitor while the machine runs
  std::vector<after_boot_check> after_boot;  // facts computed from the report and the run's files
  std::vector<serial_gap> gaps;
};

// Every scenario: the rows of each area's table (scenarios*.cpp), in one list.
const std::vector<scenario>& scenarios();
const scenario* find_scenario(const std::string& name);

// What a boot of `s` must report: its expectations, and with an initrd, that initrd intact.
std::vector<expectation> required_facts(const scenario& s);

// What every boot must show (placement, relocation lists, data, hand-off state), plus `more`.
std::vector<expectation> sound_boot(std::vector<expectation> more);
std::vector<expectation> operator+(std::vector<expectation> a, const std::vector<expectation>& b);

// The machine most UEFI scenarios boot: 512 MiB, q35 with OVMF.
extern const std::vector<std::string> efi_machine;
// What every boot of our EFI stub on efi_machine must show besides a sound boot: the firmware
// record of the stub's width ("EL64" or "EL32"), the firmware's descriptors, a memory map the
// E820 table was converted from, and the stub's own copy of the map among the configuration
// tables (only the stub installs it: the proof that it ran and left boot services itself).
std::vector<expectation> efi_stub_boot(const char* signature, std::vector<expectation> more);

// The areas' tables; scenarios() lists them in this order.
std::vector<scenario> bios_scenarios();
std::vector<scenario> realmode_scenarios();
std::vector<scenario> efi_scenarios();
std::vector<scenario> efi_security_scenarios();
std::vector<scenario> paging_scenarios();
std::vector<scenario> placement_scenarios();
std::vector<scenario> video_scenarios();
std::vector<scenario> large_memory_scenarios();
std::vector<scenario> efi_pci_scenarios();
std::vector<scenario> efi_rng_gop_scenarios();
std::vector<scenario> efi_initrd_scenarios();
std::vector<scenario> efi_paging_scenarios();

}  // namespace ki::boot
