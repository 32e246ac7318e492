#pragma once
// What binutils makes of a module file: readelf's report, its section list and the module
// information, for the file-layout tests of every module.

#include "image/format/types.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace modhost::partners {

// readelf with the given options on the file: its standard output and error together.
std::string readelf(const std::string &options, const std::string &path);
std::set<std::string> section_names(const std::string &path);
// The .modinfo texts as key -> values, in the order readelf lists them.
std::multimap<std::string, std::string> modinfo_of(const std::string &path);
std::set<std::string> modinfo_keys(const std::string &path);

// What every module file must show, as test expectations: readelf reads it as a relocatable file
// without a warning or error, it has each of `present` and none of `absent` among its sections,
// its module record has the loader's size, and its .modinfo has exactly the keys `keys`.
// Returns the unsigned ELF image for the module's own checks.
std::vector<u8> expect_module_file(const std::string &path, const std::set<std::string> &present,
                                   const std::set<std::string> &absent,
                                   const std::set<std::string> &keys);

} // namespace modhost::partners
