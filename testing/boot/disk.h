#pragma once
// The medium a scenario boots from, built fresh in the scenario's work directory.
#include <string>
#include <vector>

#include "testing/boot/scenarios.h"

namespace ki::boot {

struct disk {
  std::vector<std::string> qemu_args;  // how QEMU is given the medium
  std::string error;                   // empty when built
  std::vector<std::string> machine = {"-machine", "pc"};  // the machine and its firmware
  std::vector<std::string> daemon_pid_files = {};  // helpers started for the run, stopped after it
  std::vector<std::string> sockets = {};           // removed with the helpers
  std::vector<expectation> expected = {};  // facts the medium decides, such as its initrd's digest
};

// Where a socket named `name` for the work directory `dir` can live: there, unless the path
// outgrows what a socket address holds (a deep checkout), then a name of its own in the
// system's temporary directory.
std::string socket_path(const std::string& dir, const std::string& name);

// Stops the helpers a disk started (each by the process id its pid file names) and removes
// their sockets.
void stop_daemons(const disk& d);

// An initrd of n bytes at `path`: the probe kernel's check-table words, so it can verify it.
std::string write_check_initrd(const std::string& path, unsigned n);

disk build_disk(const scenario& s, const std::string& image, const std::string& work);
// The UEFI kinds: OVMF's code read-only and a fresh copy of its variable store, on q35.
disk build_efi_disk(const scenario& s, const std::string& image, const std::string& work);

// The GRUB configuration that loads the image with GRUB's load `command` (32-bit or real-mode
// entry). GRUB also talks on the serial line so that a loader error shows in the log, and powers
// the machine off if the image returns.
std::string grub_config(const std::string& image_path, const std::string& cmdline,
                        const char* command);

}  // namespace ki::boot
