#pragma once
// Helpers for module tests: read a module file, edit its ELF image in place, sign it again with the
// build tree's key, so that a test can make one corrupted copy per refusal.

#include "image/format/types.h"

#include <string>
#include <functional>
#include <vector>

namespace modhost::testing {

std::vector<u8> read_file(const std::string &path);

// The ELF image in front of the appended signature (the whole file when there is none).
std::vector<u8> unsigned_image(const std::vector<u8> &file);
// The image with a fresh signature block, trailer and marker.
std::vector<u8> sign(const std::vector<u8> &image);

struct section_ref {
    u64 offset = 0, size = 0;
    u32 type = 0, link = 0, info = 0;
    bool found = false;
};
section_ref find_section(const std::vector<u8> &image, const std::string &name);
// Offset of the first occurrence of `text` (with its NUL) inside the section, or -1.
long find_in_section(const std::vector<u8> &image, const std::string &section, const std::string &text);

// One corrupted copy per refusal of the loader, made from a module's unsigned image: `name` is
// the module's name, `import` one of its imported symbols. `message` is a piece of the refusal text.
struct corruption {
    std::string what;
    std::vector<u8> (*make)(const std::vector<u8> &image, const std::string &name, const std::string &import);
    std::string message;
};
std::vector<corruption> corruptions(const std::string &name, const std::string &import);

} // namespace modhost::testing
