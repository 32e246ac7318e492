// Writes the probe kernel's check table (little-endian words).
#include <cstdio>
#include <vector>

#include "testing/probe-kernel/probe_table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(probe::table_bytes);
  probe::table_words words;
  for (u64 i = 0; i < probe::table_bytes / 8; ++i) {
    const u64 w = words.next();
    // Shifting puts the low byte first whatever the host's order: 0x0102 starts with 02 01.
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<unsigned char>(w >> (8 * b)));
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  // fclose is part of the check because buffered bytes may reach the disk only there, and a full
  // disk would otherwise go unnoticed.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
