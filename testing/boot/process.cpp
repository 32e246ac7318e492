/*
 * Starts a program with its output going to a log file, then polls until it exits or its time
 * limit passes. run_program() records the outcome as flags in run_result, and describe() turns
 * them into one phrase, testing them in the order in which they rule each other out.
 */
#include "testing/boot/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ki::boot {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

run_result run_program(const std::vector<std::string>& argv, const std::string& log_path,
                       int time_limit_s) {
  run_result r;
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the closing null marks the end
  // of the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so the log must already be open as descriptor 1. Sharing
  // one open file also keeps the two streams from overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  // The error comes back as the return value, not through errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_s);
  int status = 0;
  for (;;) {
    // Returns 0 while the child is still running, which leads on to the deadline test and the
    // sleep.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      r.error = std::string("waitpid: ") + std::strerror(errno);
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie stays behind; exit_code remains -1.
      waitpid(pid, &status, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else {
    r.signalled = true;
  }
  return r;
}

std::string describe(const run_result& r) {
  if (!r.started) return r.error;
  if (r.timed_out) return "stopped at its time limit";
  if (r.signalled) return "killed by a signal";
  return "exit status " + std::to_string(r.exit_code);
}

}  // namespace ki::boot
