#include "testing/boot/monitor.h"

#include <gtest/gtest.h>

namespace ki::boot {
namespace {

// The monitor's "xp /Nhx" answer: the command echoed, rows of eight cells, the next prompt.
TEST(BootMonitor, TextScreenFromCellDump) {
  std::string dump = "xp /160hx 0xb8000\r\n";
  const std::string row0 = "Mode: 0 F00";
  for (int cell = 0; cell < 160; cell += 8) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "%016x:", 0xb8000 + 2 * cell);
    for (int i = cell; i < cell + 8; ++i) {
      const char c = i < static_cast<int>(row0.size()) ? row0[i] : i == 80 ? '\x01' : i == 81 ? 'x' : ' ';
      n += std::snprintf(line + n, sizeof line - n, " 0x%04x", 0x0700 | static_cast<unsigned char>(c));
    }
    dump += std::string(line) + "\r\n";
  }
  dump += "(qemu) ";
  const std::string screen = text_screen_from_dump(dump);
  EXPECT_EQ(screen.substr(0, 81), row0 + std::string(80 - row0.size(), ' ') + "\n");
  EXPECT_EQ(screen.substr(81, 2), " x");  // an unprintable cell reads as a blank
  EXPECT_EQ(screen.size(), 162u);
}

}  // namespace
}  // namespace ki::boot
