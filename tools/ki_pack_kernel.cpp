// ki_pack_kernel KERNEL_ELF OUT_PACKED OUT_CONSTANTS_S [--level N]
// Packs a kernel ELF (linked with --emit-relocs) for the image and writes its build constants.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lz4hc.h>

#include "tools/file_io.h"
#include "tools/kernel_pack.h"

// Reads a kernel ELF, packs it, and writes the frame and the assembly text with its constants to
// two further paths. Bad arguments end with status 2, and a tool_error from reading, packing or
// writing with status 1. Doubtful but packable kernels only cause warnings on stderr.
int main(int argc, char** argv) {
  using namespace ki::tools;
  std::string paths[3];
  int npaths = 0;
  int level = LZ4HC_CLEVEL_DEFAULT;
  for (int i = 1; i < argc; ++i) {
    // A trailing --level without a value fails this test, then the next one for its dash, and so
    // ends in the usage message.
    if (std::strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else if (argv[i][0] != '-' && npaths < 3) {
      paths[npaths++] = argv[i];
    } else {
      // No count of paths can be negative, so the single check after the loop catches bad options,
      // a fourth path and missing paths alike.
      npaths = -1;
      break;
    }
  }
  if (npaths != 3) {
    std::fprintf(stderr, "usage: %s KERNEL_ELF OUT_PACKED OUT_CONSTANTS_S [--level N]\n", argv[0]);
    return 2;
  }
  try {
    const auto elf = read_file(paths[0]);
    const auto p = pack_kernel(elf, level);
    if (p.facts.writable_in_protected)
      std::fprintf(stderr,
                   "ki_pack_kernel: %s: warning: a writable LOAD segment lies in the first %#llx "
                   "bytes, which UEFI boots make read-only and executable\n",
                   paths[0].c_str(), static_cast<unsigned long long>(p.facts.protect_size));
    if (!p.facts.has_relocations)
      std::fprintf(stderr,
                   "ki_pack_kernel: %s: warning: no relocation sections (link with --emit-relocs); "
                   "the kernel cannot run at another virtual address\n",
                   paths[0].c_str());
    // Both outputs are written only after packing has succeeded, so a refused kernel leaves
    // earlier output files untouched.
    write_file(paths[1], p.frame);
    const auto s = constants_assembly(p.constants);
    write_file(paths[2], s.data(), s.size());
    std::printf("ki_pack_kernel: %s: %u bytes unpacked (%zu relocations), %u packed\n",
                paths[0].c_str(), p.constants.unpacked_length,
                p.facts.lists.add32.size() + p.facts.lists.sub32.size() + p.facts.lists.add64.size(),
                p.constants.packed_length);
  } catch (const tool_error& e) {
    std::fprintf(stderr, "ki_pack_kernel: %s: %s\n", paths[0].c_str(), e.what());
    return 1;
  }
  return 0;
}
