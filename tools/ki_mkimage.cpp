// ki_mkimage (--setup SETUP_BIN | --placeholder-setup) --pm PM_BIN --pm-symbols PM_SYMS
//            --out IMAGE [--release NAME | --version-text TEXT]
// Writes the image file around the protected-mode part and its real-mode setup. The setup that
// only halts (loaders that enter the protected-mode part directly still work) is used only when
// asked for by --placeholder-setup, so that a build that lost its setup fails instead.
// The version text names the builder, the host and the date of this build; SOURCE_DATE_EPOCH,
// when set, gives the date for a reproducible file.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/file_io.h"
#include "tools/image_build.h"
#include "tools/kernel_pack.h"

namespace {

ki::tools::build_facts this_build(const std::string& release) {
  ki::tools::build_facts b;
  b.release = release;
  if (const char* u = std::getenv("USER"); u && *u) b.builder = u;
  else if (const passwd* pw = getpwuid(geteuid())) b.builder = pw->pw_name;
  else b.builder = "unknown";
  char host[256] = {};
  b.host = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "unknown";
  b.date = std::time(nullptr);
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH"); e && *e) {
    char* end = nullptr;
    const long long v = std::strtoll(e, &end, 10);
    if (*end != 0 || v < 0)
      throw ki::tools::tool_error(std::string("SOURCE_DATE_EPOCH is not a number of seconds: ") + e);
    b.date = v;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ki::tools;
  std::string setup, pm, syms, out;
  std::string version, release = "kernel-image";
  bool bad = false, placeholder = false;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) {
        bad = true;
        return;
      }
      dst = argv[++i];
    };
    if (!std::strcmp(argv[i], "--setup")) value(setup);
    else if (!std::strcmp(argv[i], "--placeholder-setup")) placeholder = true;
    else if (!std::strcmp(argv[i], "--pm")) value(pm);
    else if (!std::strcmp(argv[i], "--pm-symbols")) value(syms);
    else if (!std::strcmp(argv[i], "--out")) value(out);
    else if (!std::strcmp(argv[i], "--version-text")) value(version);
    else if (!std::strcmp(argv[i], "--release")) value(release);
    else bad = true;
  }
  if (bad || pm.empty() || syms.empty() || out.empty() || (placeholder && !setup.empty())) {
    std::fprintf(stderr,
                 "usage: %s (--setup SETUP_BIN | --placeholder-setup) --pm PM_BIN "
                 "--pm-symbols PM_SYMS --out IMAGE [--release NAME | --version-text TEXT]\n",
                 argv[0]);
    return 2;
  }
  if (setup.empty() && !placeholder) {
    std::fprintf(stderr,
                 "ki_mkimage: no real-mode setup: give --setup SETUP_BIN, or --placeholder-setup "
                 "for one that only halts\n");
    return 2;
  }
  try {
    image_inputs in;
    in.setup = placeholder ? placeholder_setup() : read_file(setup);
    in.pm = read_file(pm);
    const auto nm = read_file(syms);
    in.symbols = parse_nm_output(std::string(nm.begin(), nm.end()));
    in.version_text = version.empty() ? image_version_text(this_build(release)) : version;
    image_layout l;
    const auto img = build_image(in, &l);
    write_file(out, img);
    std::printf("ki_mkimage: %s: %u bytes, protected-mode part %#x in memory, footprint %#x\n",
                out.c_str(), l.file_size, l.pm_mem_size, l.unpack_footprint);
  } catch (const tool_error& e) {
    std::fprintf(stderr, "ki_mkimage: %s\n", e.what());
    return 1;
  }
  return 0;
}
