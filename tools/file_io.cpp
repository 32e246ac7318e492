/*
 * Reads whole files into memory and replaces files by way of a temporary name, throwing tool_error
 * with the system's reason when an open, write or rename fails.
 */
#include "tools/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/kernel_pack.h"

namespace ki::tools {

std::vector<u8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw tool_error("cannot read " + path + ": " + std::strerror(errno));
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written beside the target and renamed, so a failed run leaves no half file for the build.
void write_file(const std::string& path, const void* data, usize size) {
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw tool_error("cannot write " + tmp + ": " + std::strerror(errno));
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Flushing here brings out errors on buffered bytes while the target is still untouched.
    if (!out.flush()) throw tool_error("cannot write " + tmp + ": " + std::strerror(errno));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw tool_error("cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
}

}  // namespace ki::tools
