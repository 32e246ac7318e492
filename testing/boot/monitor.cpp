/*
 * Drives QEMU's human monitor over a Unix socket, using the serial log to decide when to act.
 * run_monitor_script() connects, polls the log file for each step's text, may compare the text
 * screen, which it reads as a memory dump, and then sends the step's commands. One deadline is
 * shared by connecting, polling and waiting for replies, so a slow step leaves less time for the
 * later ones. The first failure ends the script.
 */
#include "testing/boot/monitor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/boot/process.h"

namespace ki::boot {
namespace {

using clock = std::chrono::steady_clock;

// Owns the socket and closes it on destruction. command() needs an open() that returned true.
class monitor_connection {
 public:
  ~monitor_connection() {
    if (fd_ >= 0) close(fd_);
  }
  bool open(const std::string& path, clock::time_point deadline, const std::atomic<bool>& gone) {
    // The socket may not exist yet when the script starts, so connecting is retried every 100 ms
    // with a new descriptor.
    while (clock::now() < deadline && !gone) {
      fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return !reply(deadline).empty();  // the greeting, up to the first prompt
      close(fd_);
      // Without this reset the destructor would close the same descriptor number a second time.
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Sends one command; its output up to the next prompt.
  std::string command(const std::string& text, clock::time_point deadline) {
    const std::string line = text + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return reply(deadline);
  }

 private:
  std::string reply(clock::time_point deadline) {
    std::string out;
    char buf[4096];
    while (clock::now() < deadline && out.find("(qemu) ") == std::string::npos) {
      // Wakes a silent read after 200 ms so that the deadline is tested again. Such a read returns
      // -1 and adds nothing, while 0 means the peer has closed.
      timeval tv{0, 200000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int fd_ = -1;
};

}  // namespace

std::string text_screen_from_dump(const std::string& dump) {
  std::string text;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    // Keeps rows such as "00000000000b8000: 0x0720 ..." and drops the echoed command and the
    // prompt.
    if (colon == std::string::npos || line.compare(0, 2, "00") != 0) continue;
    std::istringstream words(line.substr(colon + 2));
    for (std::string w; words >> w;) {
      if (w.compare(0, 2, "0x") != 0) continue;
      const unsigned cell = static_cast<unsigned>(std::stoul(w, nullptr, 16));
      // The low byte of a cell is the character and the high byte its colours: 0x0741 gives 'A'.
      const char c = static_cast<char>(cell & 0xFF);
      text += (c >= 0x20 && c < 0x7F) ? c : ' ';
      // A finished row takes 81 characters with its newline. The first row is full at size 80 and
      // the second at 161, and both leave 80 when divided by 81.
      if (text.size() % 81 == 80) text += '\n';
    }
  }
  return text;
}

std::vector<std::string> run_monitor_script(const std::vector<monitor_step>& steps,
                                            const std::string& socket_path,
                                            const std::string& serial_path, int deadline_s,
                                            const std::atomic<bool>& machine_gone) {
  const auto deadline = clock::now() + std::chrono::seconds(deadline_s);
  monitor_connection mon;
  if (!mon.open(socket_path, deadline, machine_gone)) return {"monitor: cannot reach QEMU's monitor"};
  size_t seen = 0;  // each step's text is looked for after the previous one's
  for (const auto& step : steps) {
    size_t at = std::string::npos;
    while (clock::now() < deadline && !machine_gone) {
      at = read_file(serial_path).find(step.wait_for, seen);
      if (at != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (at == std::string::npos) return {"monitor: the serial line never showed \"" + step.wait_for + "\""};
    seen = at + step.wait_for.size();
    if (!step.screen_contains.empty()) {
      // 2000 two-byte cells are 80 columns by 25 rows, starting at the VGA text buffer.
      const std::string screen = text_screen_from_dump(mon.command("xp /2000hx 0xb8000", deadline));
      if (screen.find(step.screen_contains) == std::string::npos)
        return {"monitor: the text screen does not show \"" + step.screen_contains + "\":\n" + screen};
    }
    // Each command waits for the next prompt or the deadline before another is sent; the replies
    // are not examined.
    for (const auto& c : step.commands) mon.command(c, deadline);
  }
  return {};
}

}  // namespace ki::boot
