// Boots the image in QEMU as one scenario says and checks the probe kernel's report.
//   ki_boot --scenario NAME --image IMAGE --work DIR [--print]
//   ki_boot --list
#include <cstdio>
#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/boot/disk.h"
#include "testing/boot/expect.h"
#include "testing/boot/monitor.h"
#include "testing/boot/process.h"
#include "testing/boot/report.h"
#include "testing/boot/scenarios.h"

namespace fs = std::filesystem;
using namespace ki::boot;

namespace {

// QEMU's isa-debug-exit turns the probe's status s into the exit code (s << 1) | 1.
constexpr int probe_exit_passed = 1;
// Status 1 gives (1 << 1) | 1 = 3, as status 0 gives 1 above. boot_once treats other codes as a
// run the probe did not end.
constexpr int probe_exit_failed = 3;

// Returns the exit status for a wrong call, so main can return it directly; failed boots and setup
// errors give 1 instead.
int usage() {
  std::cerr << "usage: ki_boot --scenario NAME --image IMAGE --work DIR [--print]\n"
               "       ki_boot --list\n";
  return 2;
}

// The end of the serial log, control characters made visible (the loader's terminal codes).
std::string log_tail(const std::string& log, size_t lines) {
  // Walks back over lines + 1 newlines, one more than asked because a finished last line ends in
  // one itself. The result starts at the newline found last: for "a\nb\n" and one line it is
  // "\nb\n". A shorter log is returned whole.
  size_t start = log.size();
  for (size_t n = 0; start > 0 && n <= lines; --start)
    if (log[start - 1] == '\n') ++n;
  std::string out;
  for (char c : log.substr(start)) {
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      out += c;
    } else if (c != '\r') {
      char buf[8];
      // The cast keeps bytes from 0x80 up from being sign-extended, which would print \xffffff9b
      // for 0x9b and be cut off by the buffer.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

// Watches the serial log while the machine runs and notes when each gap's two texts first
// appear, the second looked for after the first.
class gap_watch {
 public:
  // Without gaps no thread starts and failures() returns an empty list. `gaps` and `gone` are kept
  // by reference and must outlive this object; the path is copied.
  gap_watch(const std::vector<serial_gap>& gaps, fs::path serial, const std::atomic<bool>& gone)
      : gaps_(gaps), seen_(gaps.size()) {
    if (!gaps.empty()) thread_ = std::thread([this, serial, &gone] { watch(serial, gone); });
  }
  // The thread ends only after `gone` is set, so that must happen before destruction or this join
  // waits forever. A thread still joinable here would end the program.
  ~gap_watch() {
    if (thread_.joinable()) thread_.join();
  }
  // Call after the machine has gone.
  std::vector<std::string> failures(const std::string& which) {
    // Joining first means the last pass is over, so seen_ can be read without a lock.
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> f;
    for (size_t i = 0; i < gaps_.size(); ++i) {
      const auto& g = gaps_[i];
      const auto& s = seen_[i];
      if (!s.first || !s.then) {
        f.push_back("serial log" + which + ": never showed \"" + (s.first ? g.then : g.first) + "\"");
        continue;
      }
      // Both times are those of the poll that saw the text, not of its printing, hence the slack
      // below: for a gap of 5 s, 4.75 s passes and 4.6 s fails.
      const double apart = std::chrono::duration<double>(*s.then - *s.first).count();
      // The log is polled every 100 ms.
      if (apart + 0.3 < g.seconds)
        f.push_back("serial log" + which + ": \"" + g.then + "\" came " + std::to_string(apart) +
                    " s after \"" + g.first + "\", expected at least " +
                    std::to_string(g.seconds) + " s");
    }
    return f;
  }

 private:
  using time_point = std::chrono::steady_clock::time_point;
  struct seen {
    std::optional<time_point> first, then;
    // Index just past the first text, so a copy of the second text printed earlier does not count.
    size_t first_end = 0;
  };
  void watch(const fs::path& serial, const std::atomic<bool>& gone) {
    for (bool last = false; !last;) {
      // Read before the log, not after it: otherwise text written between the two steps, just
      // before the machine ended, would be missed.
      last = gone;  // one more look once the machine has gone
      // Reading the whole log on each pass finds a text even if an earlier poll caught only half
      // of it.
      const std::string log = read_file(serial);
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < gaps_.size(); ++i) {
        auto& s = seen_[i];
        if (!s.first) {
          const size_t at = log.find(gaps_[i].first);
          if (at == std::string::npos) continue;
          s.first = now;
          s.first_end = at + gaps_[i].first.size();
        }
        // If one poll finds both texts they get the same time, so the gap counts as 0 s.
        if (!s.then && log.find(gaps_[i].then, s.first_end) != std::string::npos) s.then = now;
      }
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::vector<serial_gap>& gaps_;
  std::vector<seen> seen_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string name, image, work;
  bool print = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      for (const auto& s : scenarios()) std::cout << s.name << "\n";
      return 0;
    }
    if (a == "--print") {
      print = true;
    } else if ((a == "--scenario" || a == "--image" || a == "--work") && i + 1 < argc) {
      (a == "--scenario" ? name : a == "--image" ? image : work) = argv[++i];
    } else {
      // An option given as the last word also ends here, because it has no value after it.
      return usage();
    }
  }
  if (name.empty() || image.empty() || work.empty()) return usage();
  const scenario* s = find_scenario(name);
  if (!s) {
    std::cerr << "ki_boot: no scenario named " << name << "\n";
    return 2;
  }
  if (!fs::is_regular_file(image)) {
    std::cerr << "ki_boot: no image at " << image << " (build the kernel_image target)\n";
    return 1;
  }
  // Only what an earlier run of this scenario left is removed; the directory may hold other files.
  std::error_code ec;
  for (const char* old : {"iso-root", "disk.iso", "serial.log", "qemu.log", "grub-mkrescue.log",
                          "esp.img", "esp-next.img", "vars.fd", "corrupt-image", "fat.log",
                          "signed-image", "test-key.pem", "sign.log", "tpm", "swtpm-start.log",
                          "initrd.bin"})
    fs::remove_all(fs::path(work) / old, ec);
  // A directory that already exists is no error, and the call resets ec, so failed removals above
  // do not stop the run.
  fs::create_directories(work, ec);
  if (ec) {
    std::cerr << "ki_boot: cannot create " << work << ": " << ec.message() << "\n";
    return 1;
  }

  std::vector<std::string> failures;
  std::set<std::string> phys_seen, virt_seen;
  std::map<std::string, std::set<std::string>> values_seen;
  std::string log;
  report r;
  fs::path serial = fs::path(work) / "serial.log";
  // Counts of zero or less become one, so a scenario that sets neither runs a single boot.
  const int boots = s->efi.boots > 0 ? s->efi.boots : 1;
  const int at_once = s->boots_at_once > 1 ? s->boots_at_once : 1;

  // One boot in its own directory (the scenario's own when boots run one at a time).
  struct outcome {
    std::vector<std::string> failures;
    report r;
    std::string log;
    fs::path serial;
    bool setup_failed = false;
  };
  // May run on several threads at once. It only reads the variables it captures from main and
  // hands back everything in its outcome, which main merges on its own thread, so no lock is
  // needed.
  auto boot_once = [&](int boot) {
    outcome o;
    // Boots that run together need separate logs, sockets and media. Boot 0 uses boot-1, matching
    // the number shown in failure messages.
    const fs::path dir = at_once > 1 ? fs::path(work) / ("boot-" + std::to_string(boot + 1)) : fs::path(work);
    std::error_code dir_ec;
    fs::create_directories(dir, dir_ec);
    // Each boot gets fresh media and a fresh variable store.
    const disk d = build_disk(*s, image, dir.string());
    if (!d.error.empty()) {
      o.failures.push_back(d.error);
      o.setup_failed = true;
      return o;
    }
    o.serial = dir / "serial.log";
    // Boots run one at a time share a directory, and the watchers must not match text an earlier
    // boot left in the log.
    fs::remove(o.serial, dir_ec);
    const fs::path monitor_socket = socket_path(dir.string(), "monitor.sock");
    fs::remove(monitor_socket, dir_ec);
    // QEMU creates the socket itself, and wait=off lets the machine start before anyone connects.
    const std::string monitor =
        s->monitor.empty() ? "none" : "unix:" + monitor_socket.string() + ",server=on,wait=off";
    std::vector<std::string> qemu = {"qemu-system-x86_64"};
    qemu.insert(qemu.end(), d.machine.begin(), d.machine.end());
    // With -no-reboot a guest reset ends QEMU instead of booting again and mixing two boots in one
    // log.
    qemu.insert(qemu.end(), {"-nic", "none", "-display", "none", "-monitor", monitor,
                             "-serial", "file:" + o.serial.string(), "-no-reboot",
                             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    qemu.insert(qemu.end(), d.qemu_args.begin(), d.qemu_args.end());
    qemu.insert(qemu.end(), s->qemu_args.begin(), s->qemu_args.end());
    const auto qemu_log = (dir / "qemu.log").string();
    // A scenario that answers a prompt talks to the monitor while the machine runs.
    std::vector<std::string> monitor_failures;
    // Declared before the watcher and the conversation thread, which both refer to it, and atomic
    // because they read it while this thread sets it.
    std::atomic<bool> machine_gone = false;
    gap_watch gaps(s->gaps, o.serial, machine_gone);
    std::thread conversation;
    if (!s->monitor.empty())
      conversation = std::thread([&] {
        // Written only by this thread and read after the join below, so it needs no lock.
        monitor_failures = run_monitor_script(s->monitor, monitor_socket.string(),
                                              o.serial.string(), s->time_limit_s, machine_gone);
      });
    const run_result run = run_program(qemu, qemu_log, s->time_limit_s);
    // Set however the run ended, a failed start included, since gap_watch keeps polling until it
    // sees this.
    machine_gone = true;
    // Must come before the socket is removed and monitor_failures is read.
    if (conversation.joinable()) conversation.join();
    stop_daemons(d);
    fs::remove(monitor_socket, dir_ec);

    o.log = read_file(o.serial);
    o.r = parse_report(o.log);
    auto& f = o.failures;
    f.insert(f.end(), monitor_failures.begin(), monitor_failures.end());
    const std::string which = boots > 1 ? " (boot " + std::to_string(boot + 1) + ")" : "";
    for (const auto& g : gaps.failures(which)) f.push_back(g);
    for (const auto& text : s->serial_contains)
      if (o.log.find(text) == std::string::npos)
        f.push_back("serial log" + which + ": expected the text \"" + text + "\"");
    for (const auto& text : s->serial_lacks)
      if (o.log.find(text) != std::string::npos)
        f.push_back("serial log" + which + ": unexpected text \"" + text + "\"");
    // The first branch that fits judges how the run ended. The two special outcomes come first
    // because a normal probe exit code is not what they wait for.
    if (s->efi.refused) {
      // The firmware gave up on the image and the monitor ended the run: no kernel ran.
      if (!run.started) f.push_back(run.error);
      else if (run.timed_out) f.push_back("QEMU " + describe(run) + ": the firmware never gave up");
      if (o.r.begun) f.push_back("the probe kernel ran, expected the firmware to refuse the image");
      if (o.log.find("EFI stub: ") != std::string::npos)
        f.push_back("the stub printed, expected the firmware to refuse the image before it ran");
    } else if (s->expect_halt) {
      // The image stops the machine before any kernel runs: only the time limit ends the run.
      if (!run.started) f.push_back(run.error);
      else if (!run.timed_out) f.push_back("QEMU " + describe(run) + ", expected the machine to halt");
      if (o.r.begun) f.push_back("the probe kernel ran, expected the image to halt before it");
    } else if (!run.started) {
      f.push_back(run.error);
    } else if (run.timed_out) {
      f.push_back("QEMU " + describe(run) + " (" + std::to_string(s->time_limit_s) + " s)" + which);
    } else if (run.exit_code != probe_exit_passed && run.exit_code != probe_exit_failed) {
      // Code 0, for one, is what a guest reset gives under -no-reboot, such as after a triple
      // fault.
      f.push_back("QEMU ended with " + describe(run) +
                  ": the probe kernel did not end the run (see " + qemu_log + ")");
    } else if (run.exit_code == probe_exit_failed) {
      f.push_back("the probe kernel's own checks failed" + which);
    }
    if (!s->expect_halt && !s->efi.refused) {
      // Checked whatever the exit code was, so wrong facts are listed beside the reason the run
      // failed. d.expected adds the facts that come with the media just built.
      for (const auto& e : evaluate(o.r, required_facts(*s) + d.expected)) f.push_back(e + which);
      for (const auto& check : s->after_boot)
        for (const auto& e : check(boot_outcome{o.r, o.log, dir})) f.push_back(e + which);
    }
    return o;
  };

  // Runs the boots in batches and starts no new batch after a failure. Five boots, two at once,
  // run as 0 and 1, 2 and 3, then 4.
  for (int first = 0; first < boots && failures.empty(); first += at_once) {
    std::vector<std::future<outcome>> running;
    for (int boot = first; boot < boots && boot < first + at_once; ++boot)
      running.push_back(std::async(std::launch::async, boot_once, boot));
    for (auto& run : running) {
      // Results are taken in boot order, not in order of finishing, so the output does not depend
      // on timing.
      outcome o = run.get();
      if (o.setup_failed) {
        std::cerr << "ki_boot: " << name << ": " << o.failures.front() << "\n";
        // Futures from std::async wait in their destructors, so the other boots of this batch
        // still finish before main returns.
        return 1;
      }
      // The report shown is the first failing boot's, else the last one's.
      if (failures.empty()) log = o.log, serial = o.serial, r = o.r;
      // Must follow the choice of report above: added earlier, a boot's own failures would keep
      // its log from being the one shown.
      failures.insert(failures.end(), o.failures.begin(), o.failures.end());
      for (const auto& [k, v] : o.r.lines) {
        // The sets drop repeats, so their sizes are the numbers of different addresses seen over
        // all boots.
        if (k == "phys_addr") phys_seen.insert(v);
        if (k == "virt_addr") virt_seen.insert(v);
      }
      for (const auto& k : s->efi.distinct_values)
        for (const auto& [key, v] : o.r.lines)
          if (key == k) values_seen[k].insert(v);
    }
  }
  // Judged only when every boot passed, since a failure may have cut the series short. With 3
  // wanted, both the physical and the virtual set must hold at least 3 addresses.
  if (failures.empty() && s->efi.distinct_placements > 0) {
    const auto want = static_cast<size_t>(s->efi.distinct_placements);
    if (phys_seen.size() < want || virt_seen.size() < want)
      failures.push_back(std::to_string(boots) + " boots gave " + std::to_string(phys_seen.size()) +
                         " physical and " + std::to_string(virt_seen.size()) +
                         " virtual placements, expected at least " + std::to_string(want) + " of each");
  }
  if (failures.empty() && !s->efi.some_placement_at_least.empty()) {
    // Compared as numbers, because text order would put ffffff above 1000000. One boot at or above
    // the floor is enough.
    const unsigned long long floor = std::stoull(s->efi.some_placement_at_least, nullptr, 16);
    bool reached = false;
    std::string seen;
    for (const auto& p : phys_seen) {
      reached = reached || std::stoull(p, nullptr, 16) >= floor;
      seen += " " + p;
    }
    if (!reached)
      failures.push_back("no boot of " + std::to_string(boots) + " placed the kernel at or above " +
                         s->efi.some_placement_at_least + "; placements:" + seen);
  }
  if (failures.empty() && s->efi.same_placement && (phys_seen.size() > 1 || virt_seen.size() > 1))
    failures.push_back(std::to_string(boots) + " boots gave " + std::to_string(phys_seen.size()) +
                       " physical and " + std::to_string(virt_seen.size()) +
                       " virtual placements, expected one of each");

  // A single repeated value fails: 8 boots with one repeat give 7. A key that was not reported
  // counts as 0 values. Only the first failing key is listed, as its failure stops the later
  // checks.
  for (const auto& k : s->efi.distinct_values)
    if (failures.empty() && values_seen[k].size() < static_cast<size_t>(boots))
      failures.push_back(std::to_string(boots) + " boots gave " +
                         std::to_string(values_seen[k].size()) + " different values of " + k +
                         ", expected one per boot");

  // Printed for failed runs too, as long as a report began. The end line is left out if the report
  // was cut off, so a partial one can be told from a whole one.
  if (print && r.begun) {
    std::cout << "probe-report-begin\n";
    for (const auto& [k, v] : r.lines) std::cout << k << "=" << v << "\n";
    if (r.ended) std::cout << "probe-report-end\n";
  }
  if (failures.empty()) {
    std::cout << "boot " << name << ": passed\n";
    return 0;
  }
  std::cout << "boot " << name << ": FAILED\n";
  for (const auto& f : failures) std::cout << "  " << f << "\n";
  // `serial`, `log` and `r` were set together, so the path, this tail and the printed report
  // belong to the same boot.
  std::cout << "serial log (" << serial.string() << "), last lines:\n" << log_tail(log, 40) << "\n";
  return 1;
}
