/*
 * Runs readelf on a module file and picks section names and module information out of its text
 * report. expect_module_file combines these with a direct look at the ELF image, using non-fatal
 * expectations so that one run reports every mismatch.
 */
#include "testing/modhost/partners/module_file.h"

#include "testing/modhost/test_support.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

namespace modhost::partners {

std::string readelf(const std::string &options, const std::string &path) {
    // Standard error is merged in because expect_module_file searches the text for warnings as
    // well.
    std::string cmd = "readelf " + options + " -W '" + path + "' 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "cannot run readelf";
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

std::set<std::string> section_names(const std::string &path) {
    std::set<std::string> names;
    std::istringstream in(readelf("-S", path));
    for (std::string line; std::getline(in, line);) {
        auto open = line.find("] ");
        // Section rows look like "  [ 1] .text PROGBITS ..."; the name is the first word after "]
        // ". Other lines of the report are skipped.
        if (line.find("  [") != 0 || open == std::string::npos) continue;
        std::istringstream fields(line.substr(open + 2));
        std::string name;
        fields >> name;
        names.insert(name);
    }
    return names;
}

std::multimap<std::string, std::string> modinfo_of(const std::string &path) {
    std::multimap<std::string, std::string> info;
    std::istringstream in(readelf("-p .modinfo", path));
    for (std::string line; std::getline(in, line);) {
        auto at = line.find("]  ");
        if (at == std::string::npos) continue;
        std::string text = line.substr(at + 3);
        // Splits at the first '=' only, so "parm=x:a=b" gives key "parm" and value "x:a=b". Keys
        // may repeat, and the multimap keeps equal keys in insertion order.
        auto eq = text.find('=');
        if (eq != std::string::npos) info.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return info;
}

std::set<std::string> modinfo_keys(const std::string &path) {
    std::set<std::string> keys;
    for (const auto &[k, v] : modinfo_of(path)) keys.insert(k);
    return keys;
}

std::vector<u8> expect_module_file(const std::string &path, const std::set<std::string> &present,
                                   const std::set<std::string> &absent,
                                   const std::set<std::string> &keys) {
    std::string all = readelf("-a", path);
    EXPECT_EQ(all.find("Warning"), std::string::npos) << all.substr(0, 2000);
    EXPECT_EQ(all.find("Error"), std::string::npos);
    EXPECT_NE(all.find("REL (Relocatable file)"), std::string::npos);

    std::set<std::string> sections = section_names(path);
    for (const std::string &s : present) EXPECT_TRUE(sections.count(s)) << s;
    for (const std::string &s : absent) EXPECT_FALSE(sections.count(s)) << s;
    // The record's size is read from the image without its signature, the same bytes that are
    // returned to the caller.
    auto image = modhost::testing::unsigned_image(modhost::testing::read_file(path));
    EXPECT_EQ(modhost::testing::find_section(image, ".gnu.linkonce.this_module").size, 832u);
    // Compares whole sets, so an unexpected extra key fails just as a missing one does.
    EXPECT_EQ(modinfo_keys(path), keys);
    return image;
}

} // namespace modhost::partners
