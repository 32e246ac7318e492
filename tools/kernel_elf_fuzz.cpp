// Arbitrary bytes as a kernel ELF: the packer either derives its facts or refuses with a
// reason; it never reads outside the file.
#include "tools/kernel_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  try {
    ki::tools::analyse_kernel_elf(std::span<const u8>(data, size));
  } catch (const ki::tools::tool_error&) {
  }
  return 0;
}
