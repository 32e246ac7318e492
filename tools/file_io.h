/*
 * Whole-file reading and writing for the tools; a file that cannot be opened or written throws
 * tool_error.
 */
#pragma once
#include <string>
#include <vector>

#include "image/format/types.h"

namespace ki::tools {

std::vector<u8> read_file(const std::string& path);
void write_file(const std::string& path, const void* data, usize size);
inline void write_file(const std::string& path, const std::vector<u8>& bytes) {
  write_file(path, bytes.data(), bytes.size());
}

}  // namespace ki::tools
