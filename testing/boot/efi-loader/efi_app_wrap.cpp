// Wraps the test loader's flat, position-independent bytes (entry at offset 0) into an EFI
// application: one PE32+ (x64) or PE32 (ia32) section that is code and data at once, no base
// relocations (the bytes run wherever the firmware puts them).
//
//   ki_efi_app_wrap x64|ia32 flat.bin out.efi
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr unsigned page = 0x1000;
constexpr unsigned pe_offset = 0x40;
constexpr unsigned directories = 16;

void put(std::vector<unsigned char>& b, size_t at, unsigned long long v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "x64") && std::strcmp(argv[1], "ia32"))) {
    std::fprintf(stderr, "usage: %s x64|ia32 flat.bin out.efi\n", argv[0]);
    return 2;
  }
  const bool wide = std::strcmp(argv[1], "x64") == 0;
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> code((std::istreambuf_iterator<char>(in)), {});
  if (!in.is_open() || code.empty()) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 1;
  }
  const unsigned raw = (static_cast<unsigned>(code.size()) + page - 1) & ~(page - 1);
  std::vector<unsigned char> img(page + raw, 0);
  img[0] = 'M';
  img[1] = 'Z';
  put(img, 0x3C, pe_offset, 4);
  std::memcpy(&img[pe_offset], "PE\0\0", 4);

  const unsigned opt_size = (wide ? 112 : 96) + directories * 8;
  const size_t coff = pe_offset + 4;
  put(img, coff + 0, wide ? 0x8664 : 0x14C, 2);
  put(img, coff + 2, 1, 2);  // one section
  put(img, coff + 16, opt_size, 2);
  // Executable image; large-address aware (x64) or 32-bit machine (ia32). Relocations are not
  // stripped: the firmware may load it anywhere.
  put(img, coff + 18, wide ? 0x0022 : 0x0102, 2);

  const size_t opt = coff + 20;
  put(img, opt + 0, wide ? 0x20B : 0x10B, 2);
  put(img, opt + 4, raw, 4);     // SizeOfCode
  put(img, opt + 8, raw, 4);     // SizeOfInitializedData
  put(img, opt + 16, page, 4);   // AddressOfEntryPoint
  put(img, opt + 20, page, 4);   // BaseOfCode
  if (!wide) put(img, opt + 24, page, 4);  // BaseOfData; ImageBase stays 0
  put(img, opt + 32, page, 4);   // SectionAlignment
  put(img, opt + 36, page, 4);   // FileAlignment
  put(img, opt + 56, page + raw, 4);  // SizeOfImage
  put(img, opt + 60, page, 4);   // SizeOfHeaders
  put(img, opt + 68, 10, 2);     // EFI application
  put(img, opt + (wide ? 108 : 92), directories, 4);

  const size_t sec = opt + opt_size;
  std::memcpy(&img[sec], ".text", 5);
  put(img, sec + 8, code.size(), 4);
  put(img, sec + 12, page, 4);
  put(img, sec + 16, raw, 4);
  put(img, sec + 20, page, 4);
  put(img, sec + 36, 0xE0000060, 4);  // code, initialised data, read, write, execute
  std::memcpy(&img[page], code.data(), code.size());

  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
    return 1;
  }
  return 0;
}
