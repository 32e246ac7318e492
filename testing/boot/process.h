#pragma once
// Runs a helper program (QEMU, grub-mkrescue) with its output in a log file and a time limit.
#include <string>
#include <vector>

namespace ki::boot {

struct run_result {
  bool started = false;
  bool timed_out = false;
  bool signalled = false;
  int exit_code = -1;
  std::string error;  // why it could not start
};

run_result run_program(const std::vector<std::string>& argv, const std::string& log_path,
                       int time_limit_s);

std::string describe(const run_result& r);

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace ki::boot
