// modhost FILE.ko [name=value ...]: loads a signed module file with the test host, prints its
// module information, runs init and cleanup and reports what cleanup left behind.
// The certificate is the build tree's, or the one named by KI_MODULE_CERT.

#include "testing/modhost/modhost.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: modhost FILE.ko [name=value ...]\n");
        return 2;
    }
    std::string args;
    for (int i = 2; i < argc; ++i) args += std::string(i > 2 ? " " : "") + argv[i];
    modhost::load_result r = modhost::load(argv[1], args);
    for (const auto &l : modhost::host().log) std::printf("log<%d> %s", l.level, l.text.c_str());
    if (!r.mod) {
        std::fprintf(stderr, "modhost: %s: %s\n", argv[1], r.error.c_str());
        return 1;
    }
    for (const auto &[k, v] : r.mod->modinfo()) std::printf("%s=%s\n", k.c_str(), v.c_str());
    std::printf("init_module: %d\n", r.init_result);
    r.mod->unload();
    int status = 0;
    for (const auto &leak : modhost::live_allocations()) {
        std::printf("left behind: %s\n", leak.c_str());
        status = 1;
    }
    for (const auto &f : modhost::host().faults) {
        std::printf("host interface misuse: %s\n", f.c_str());
        status = 1;
    }
    modhost::release_leftovers();
    std::printf("%s\n", status ? "unload left state behind" : "unloaded cleanly");
    return status;
}
