// unpack_kernel_image as the image runs it, against the host's LZ4 decoders over the same
// blocks.
//
// Candidates: the host's shared-library LZ4_decompress_safe (the library's fastest decoder,
// the one a user would pick) and LZ4_decompress_fast; the image's own lz4.o member with the
// image's memmove, memcpy and memset (its safe decoder, which the unpacker calls, and its fast
// decoder, the path the image used to take); and the image's unpack_kernel_image.
// Corpora: a synthetic kernel shaped like a linked one (34 MiB of code-like bytes in three
// 2 MiB-aligned segments and 200000 relocations), once with its segments in place and once
// stored 2 MiB into the file (placement moves everything), and real machine code: at least
// 32 MiB of the executable sections of this machine's own programs and libraries, gathered at
// run time, its one segment in place.
// --min-ratio=R fails the program when unpack_kernel_image at the default address on the real
// corpus runs below R times the speed of the host's safe decoder on the same blocks.
// --min-layout-ratio=R fails it when, in the same round, the synthetic kernel whose placement
// moves it falls below R of the in-place figure, or a relocated unpack below R of its bound:
// the unpack without relocation followed by a plain read of every field the lists patch.
#include <benchmark/benchmark.h>
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/decompressor/unpack.h"

// The image's objects, every symbol prefixed with img_ (see CMakeLists.txt).
extern "C" {
int img_LZ4_decompress_safe(const char* src, char* dst, int compressed, int capacity);
int img_LZ4_decompress_fast(const char* src, char* dst, int original);
}
s64 img_unpack_packed_kernel(const packed_kernel_view& kernel, u64 destination, u64 virt_addr,
                             decompress_error_fn error)
    asm("img__Z20unpack_packed_kernelRK18packed_kernel_viewyyPFvPKcE");

// What the image's objects import from the rest of the image. The FS base stays the
// process's own: the decoder's canary read goes to the C library's thread area.
extern "C" {
u64 img_arch_rdmsr(u32) { return 0; }
void img_arch_wrmsr(u32, u64) {}
void* img_calloc(usize, usize) { return nullptr; }
[[noreturn]] void img___stack_chk_fail() {
  std::fprintf(stderr, "image decoder: stack check failed\n");
  std::abort();
}
void img_print_warning(const char* message) { std::fprintf(stderr, "warning: %s\n", message); }
}

namespace {

constexpr u64 mib = 0x100000;
constexpr u64 virt_base = 0xFFFFFFFF81000000;
constexpr u64 real_corpus_min = 32 * mib;
constexpr u64 real_corpus_want = 40 * mib;

void put32(std::vector<u8>& b, u64 off, u32 v) { std::memcpy(b.data() + off, &v, 4); }
void put64(std::vector<u8>& b, u64 off, u64 v) { std::memcpy(b.data() + off, &v, 8); }

struct block_ref {
  const char* src;
  int compressed, decoded;
};

struct bench_kernel {
  std::vector<u8> frame;
  std::vector<block_ref> blocks;
  u32 unpacked = 0;
  u32 limit = 0;
  std::vector<u32> targets;  // offsets of the relocated fields, in the walk's order
};

// Snippets from a small vocabulary, picked with a skewed distribution, with random
// immediates between them: about as compressible as machine code.
void fill_code_like(u8* p, u64 n, std::mt19937& rng) {
  std::vector<std::vector<u8>> vocab(512);
  for (auto& w : vocab) {
    w.resize(4 + rng() % 20);
    for (auto& b : w) b = static_cast<u8>(rng());
  }
  std::geometric_distribution<int> pick(0.02);
  u64 i = 0;
  while (i < n) {
    const auto& w = vocab[std::min<int>(pick(rng), 511)];
    for (u8 b : w) {
      if (i == n) break;
      p[i++] = b;
    }
    for (int k = rng() % 4; k > 0 && i < n; --k) p[i++] = static_cast<u8>(rng());
  }
}

// Packs an unpacked kernel as the build does: 8 MiB blocks, high compression.
bench_kernel pack(const std::vector<u8>& k, u32 limit) {
  bench_kernel b;
  b.unpacked = static_cast<u32>(k.size());
  b.limit = limit;
  auto put = [&](u32 v) {
    b.frame.resize(b.frame.size() + 4);
    std::memcpy(b.frame.data() + b.frame.size() - 4, &v, 4);
  };
  put(lz4_legacy_magic);
  std::vector<u64> offsets;
  std::vector<char> tmp(LZ4_compressBound(lz4_legacy_block_size));
  for (u64 p = 0; p < k.size(); p += lz4_legacy_block_size) {
    const int n = static_cast<int>(std::min<u64>(lz4_legacy_block_size, k.size() - p));
    const int c = LZ4_compress_HC(reinterpret_cast<const char*>(k.data() + p), tmp.data(), n,
                                  static_cast<int>(tmp.size()), LZ4HC_CLEVEL_DEFAULT);
    put(static_cast<u32>(c));
    offsets.push_back(b.frame.size());
    b.frame.insert(b.frame.end(), tmp.begin(), tmp.begin() + c);
    b.blocks.push_back({nullptr, c, n});
  }
  put(b.unpacked);
  for (size_t i = 0; i < offsets.size(); ++i)
    b.blocks[i].src = reinterpret_cast<const char*>(b.frame.data() + offsets[i]);
  return b;
}

// An ELF64 executable whose segments follow each other from physical 16 MiB. file_start: where
// the first segment lies in the file (0: it starts at the file's start, taking in the headers,
// and every segment already lies at its place). The bytes of each segment past its first
// 4 KiB come from fill.
std::vector<u8> make_elf(const std::vector<u64>& seg_size, u64 file_start,
                         const std::function<void(u8*, u64)>& fill) {
  u64 elf_size = file_start;
  for (u64 s : seg_size) elf_size += s;
  std::vector<u8> k(elf_size, 0);
  const u8 ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(k.data(), ident, sizeof ident);
  put64(k, 0x18, 0x1000000);
  put64(k, 0x20, 64);
  const u16 phnum = static_cast<u16>(seg_size.size());
  std::memcpy(k.data() + 0x38, &phnum, 2);
  u64 off = file_start, phys = 0x1000000;
  for (size_t i = 0; i < seg_size.size(); ++i) {
    const u64 p = 64 + 56 * i;
    put32(k, p, 1);
    put64(k, p + 0x08, off);
    put64(k, p + 0x10, phys - 0x1000000 + virt_base);
    put64(k, p + 0x18, phys);
    put64(k, p + 0x20, seg_size[i]);
    put64(k, p + 0x28, seg_size[i]);
    put64(k, p + 0x30, 2 * mib);
    const u64 headers = off == 0 ? 0x1000 : 0;
    fill(k.data() + off + headers, seg_size[i] - headers);
    off += seg_size[i];
    phys += seg_size[i];
  }
  return k;
}

// Relocation lists: 64-bit fields, then inverse, then 32-bit, read backwards.
void append_lists(std::vector<u8>& k, const std::vector<u32> (&lists)[3]) {
  auto append = [&](u32 v) {
    k.resize(k.size() + 4);
    put32(k, k.size() - 4, v);
  };
  append(0);
  for (u32 e : lists[2]) append(e);
  append(0);
  for (u32 e : lists[1]) append(e);
  append(0);
  for (u32 e : lists[0]) append(e);
}

bench_kernel synthetic_kernel(bool moved) {
  std::mt19937 rng(2026);
  const std::vector<u64> seg_size = {20 * mib, 8 * mib, 4 * mib};
  auto k = make_elf(seg_size, moved ? 2 * mib : 0, [&](u8* p, u64 n) { fill_code_like(p, n, rng); });
  const u64 placed = 32 * mib;
  std::vector<u32> lists[3];
  for (int l = 0; l < 3; ++l)
    for (int i = 0; i < (l == 1 ? 20000 : 90000); ++i)
      lists[l].push_back(static_cast<u32>(virt_base + (rng() % (placed - 8))));
  for (auto& l : lists) std::sort(l.begin(), l.end());  // as the packer writes them
  append_lists(k, lists);
  auto b = pack(k, static_cast<u32>(placed - 8));
  for (const auto& l : lists)
    for (auto e = l.rbegin(); e != l.rend(); ++e) b.targets.push_back(static_cast<u32>(*e - virt_base));
  return b;
}

// The executable sections of the ELF64 x86-64 file at path, appended to out.
void take_code(const std::filesystem::path& path, std::vector<u8>& out, u64 cap) {
  std::ifstream f(path, std::ios::binary);
  std::vector<u8> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto get = [&](u64 off, int n) -> u64 {
    u64 v = 0;
    if (off + n <= d.size()) std::memcpy(&v, d.data() + off, n);
    return v;
  };
  if (d.size() < 64 || std::memcmp(d.data(), "\x7F" "ELF\x02\x01", 6) != 0 || get(0x12, 2) != 62)
    return;
  const u64 shoff = get(0x28, 8), shentsize = get(0x3A, 2), shnum = get(0x3C, 2);
  if (shentsize < 64) return;
  u64 taken = 0;
  for (u64 i = 0; i < shnum && taken < cap; ++i) {
    const u64 sh = shoff + i * shentsize;
    const u64 type = get(sh + 4, 4), flags = get(sh + 8, 8);
    const u64 off = get(sh + 0x18, 8), size = get(sh + 0x20, 8);
    if (type != 1 || !(flags & 4) || off > d.size() || size > d.size() - off) continue;
    const u64 n = std::min(size, cap - taken);
    out.insert(out.end(), d.begin() + off, d.begin() + off + n);
    taken += n;
  }
}

// Machine code of this machine's own programs and libraries, a few MiB at most from each so
// that no single one dominates, in a fixed order.
std::vector<u8> gather_machine_code(u64 want, int& files) {
  std::vector<u8> code;
  files = 0;
  for (const char* dir : {"/usr/bin", KI_LIBRARY_DIR, "/usr/lib"}) {
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_regular_file(ec) && !e.is_symlink(ec) && e.file_size(ec) < 512 * mib)
        paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      if (code.size() >= want) return code;
      const u64 before = code.size();
      take_code(p, code, std::min<u64>(2 * mib, want - code.size()));
      files += code.size() > before;
    }
  }
  return code;
}

struct real_corpus {
  bench_kernel kernel;
  u64 code_bytes = 0;
  int files = 0;
};

real_corpus make_real() {
  real_corpus r;
  const auto code = gather_machine_code(real_corpus_want, r.files);
  r.code_bytes = code.size();
  if (code.size() < real_corpus_min) return r;
  const u64 seg = (code.size() + 0x1000 + 2 * mib - 1) & ~(2 * mib - 1);
  u64 at = 0;
  auto k = make_elf({seg}, 0, [&](u8* p, u64 n) {
    // The tail past the gathered code repeats it, as padding would not.
    for (u64 i = 0; i < n; ++i) p[i] = code[at++ % code.size()];
  });
  append_lists(k, {{}, {}, {}});
  r.kernel = pack(k, static_cast<u32>(seg - 8));
  return r;
}

const bench_kernel& synthetic(bool moved) {
  static const bench_kernel m = synthetic_kernel(true), in_place = synthetic_kernel(false);
  return moved ? m : in_place;
}
const real_corpus& real() {
  static const real_corpus r = make_real();
  return r;
}

std::vector<u8>& destination() {
  static std::vector<u8> d(
      std::max({synthetic(true).unpacked, synthetic(false).unpacked, real().kernel.unpacked}) +
          2 * mib,
      1);  // touched once: no page faults timed
  return d;
}

using decode_fn = void (*)(const bench_kernel&, u64 virt);

void host_safe(const bench_kernel& k, u64) {
  char* out = reinterpret_cast<char*>(destination().data());
  for (const auto& b : k.blocks) {
    if (LZ4_decompress_safe(b.src, out, b.compressed, b.decoded) != b.decoded) std::abort();
    out += b.decoded;
  }
}
void host_fast(const bench_kernel& k, u64) {
  char* out = reinterpret_cast<char*>(destination().data());
  for (const auto& b : k.blocks) {
    if (LZ4_decompress_fast(b.src, out, b.decoded) != b.compressed) std::abort();
    out += b.decoded;
  }
}
void image_safe(const bench_kernel& k, u64) {
  char* out = reinterpret_cast<char*>(destination().data());
  for (const auto& b : k.blocks) {
    if (img_LZ4_decompress_safe(b.src, out, b.compressed, b.decoded) != b.decoded) std::abort();
    out += b.decoded;
  }
}
void image_fast(const bench_kernel& k, u64) {
  char* out = reinterpret_cast<char*>(destination().data());
  for (const auto& b : k.blocks) {
    if (img_LZ4_decompress_fast(b.src, out, b.decoded) != b.compressed) std::abort();
    out += b.decoded;
  }
}
void image_unpack(const bench_kernel& k, u64 virt);
// What a relocating unpack cannot go below while it walks the lists after the decode: the
// unpack in place, then a plain read of every field the walk patches, in the walk's order.
void image_unpack_then_read(const bench_kernel& k, u64) {
  image_unpack(k, 0x1000000);
  const u8* d = destination().data();
  u32 sum = 0;
  for (u32 t : k.targets) {
    u32 v;
    std::memcpy(&v, d + t, 4);
    sum += v;
  }
  benchmark::DoNotOptimize(sum);
}
void image_unpack(const bench_kernel& k, u64 virt) {
  const packed_kernel_view v{k.frame.data(), static_cast<u32>(k.frame.size()), k.unpacked, k.limit};
  const s64 entry = img_unpack_packed_kernel(v, reinterpret_cast<u64>(destination().data()), virt,
                                             [](const char* m) {
                                               std::fprintf(stderr, "%s\n", m);
                                               std::abort();
                                             });
  if (entry != 0) std::abort();
}

struct candidate {
  const char* name;
  decode_fn fn;
  u64 virt;
};
constexpr u64 default_virt = 0x1000000;
const candidate candidates[] = {
    {"host LZ4_decompress_safe", host_safe, default_virt},
    {"host LZ4_decompress_fast", host_fast, default_virt},
    {"image LZ4_decompress_safe", image_safe, default_virt},
    {"image LZ4_decompress_fast (old path)", image_fast, default_virt},
    {"image unpack_kernel_image", image_unpack, default_virt},
    {"image unpack_kernel_image, relocated", image_unpack, default_virt + 0x2A00000},
    {"image unpack_kernel_image + reading the fields", image_unpack_then_read, default_virt},
};
constexpr int n_candidates = sizeof candidates / sizeof candidates[0];
constexpr int host_safe_at = 0, unpack_at = 4, relocated_at = 5, read_fields_at = 6;

struct corpus_ref {
  const char* name;
  const bench_kernel& (*get)();
};
const corpus_ref corpora[] = {
    {"real machine code, in place", [] () -> const bench_kernel& { return real().kernel; }},
    {"synthetic, in place", [] () -> const bench_kernel& { return synthetic(false); }},
    {"synthetic, placement moving the image", [] () -> const bench_kernel& { return synthetic(true); }},
};
constexpr int n_corpora = sizeof corpora / sizeof corpora[0];
constexpr int real_at = 0, in_place_at = 1, moved_at = 2;

// Best time of each candidate on each corpus. All run in turn in every round, so a busy
// machine slows them alike; the fastest run of each is kept.
double best[n_corpora][n_candidates];

void interleaved_once() {
  using clock = std::chrono::steady_clock;
  for (int c = 0; c < n_corpora; ++c) {
    const auto& k = corpora[c].get();
    for (int i = 0; i < n_candidates; ++i) {
      const auto t0 = clock::now();
      candidates[i].fn(k, candidates[i].virt);
      benchmark::ClobberMemory();
      const double t = std::chrono::duration<double>(clock::now() - t0).count();
      if (best[c][i] == 0 || t < best[c][i]) best[c][i] = t;
    }
  }
}

double gated_ratio() { return best[real_at][host_safe_at] / best[real_at][unpack_at]; }

// The unpack's figure on a corpus: its speed against the host's safe decoder on the same blocks.
double figure(int corpus, int candidate) {
  return best[corpus][host_safe_at] / best[corpus][candidate];
}

struct layout_gate {
  const char* name;
  double ratio;
  bool gated;  // else shown only: the relocation walk's own bound lies below the bar
};
// Each layout against the in-place figure of the same run; relocation against its bound, the
// in-place unpack followed by a plain read of the fields it patches.
std::vector<layout_gate> layout_gates() {
  return {
      {"placement moving the image, against in place",
       figure(moved_at, unpack_at) / figure(in_place_at, unpack_at), true},
      {"relocated, against in place",
       figure(in_place_at, relocated_at) / figure(in_place_at, unpack_at), false},
      {"reading the fields after the unpack, against in place",
       figure(in_place_at, read_fields_at) / figure(in_place_at, unpack_at), false},
      {"relocated, against in place + reading the fields",
       figure(in_place_at, relocated_at) / figure(in_place_at, read_fields_at), true},
      {"moved and relocated, against moved + reading the fields",
       figure(moved_at, relocated_at) / figure(moved_at, read_fields_at), true},
  };
}

void interleaved(benchmark::State& state) {
  for (auto _ : state) interleaved_once();
  state.counters["ratio"] = gated_ratio();
}

// A further round of the same measurement, outside the library (it runs only once).
void interleaved_round(double seconds) {
  std::memset(best, 0, sizeof best);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do interleaved_once();
  while (std::chrono::steady_clock::now() < end);
}

void report() {
  for (int c = 0; c < n_corpora; ++c) {
    const auto& k = corpora[c].get();
    std::printf("%s (%u bytes unpacked, %zu packed):\n", corpora[c].name, k.unpacked, k.frame.size());
    for (int i = 0; i < n_candidates; ++i)
      std::printf("  %-40s %8.0f MB/s  %.3f of the host's safe decoder\n", candidates[i].name,
                  k.unpacked / best[c][i] / 1e6, best[c][host_safe_at] / best[c][i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double min_ratio = 0, min_layout_ratio = 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--min-ratio=", 12) == 0)
      min_ratio = std::atof(argv[i] + 12);
    else if (std::strncmp(argv[i], "--min-layout-ratio=", 19) == 0)
      min_layout_ratio = std::atof(argv[i] + 19);
    else
      args.push_back(argv[i]);
  }
  if (real().code_bytes < real_corpus_min) {
    std::printf("only %llu bytes of machine code found on this machine; %llu needed\n",
                static_cast<unsigned long long>(real().code_bytes),
                static_cast<unsigned long long>(real_corpus_min));
    return 1;
  }
  std::printf("real corpus: %llu bytes of machine code from %d files\n",
              static_cast<unsigned long long>(real().code_bytes), real().files);
  destination();
  for (int c = 0; c < n_corpora; ++c)
    for (int i = 0; i < n_candidates; ++i)
      benchmark::RegisterBenchmark(
          (std::string(candidates[i].name) + " / " + corpora[c].name).c_str(),
          [c, i](benchmark::State& state) {
            const auto& k = corpora[c].get();
            for (auto _ : state) {
              candidates[i].fn(k, candidates[i].virt);
              benchmark::ClobberMemory();
            }
            state.SetBytesProcessed(state.iterations() * k.unpacked);
          })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("interleaved", interleaved)->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best[0][unpack_at] == 0) return min_ratio > 0 || min_layout_ratio > 0;
  // A busy machine can slow one side of a round more than the other; a real regression stays
  // below the bar in every round, noise rarely does.
  constexpr int rounds = 3;
  for (int round = 1;; ++round) {
    report();
    const double ratio = gated_ratio();
    std::printf("gate: unpack_kernel_image on real code in place at %.3f of the host's safe "
                "decoder (bar %.3f)\n", ratio, min_ratio);
    bool pass = ratio >= min_ratio;
    for (const auto& g : layout_gates()) {
      std::printf("%s: %s at %.3f (bar %.3f)\n", g.gated ? "gate" : "shown", g.name, g.ratio,
                  g.gated ? min_layout_ratio : 0.0);
      pass &= !g.gated || g.ratio >= min_layout_ratio;
    }
    if (pass) return 0;
    if (round == rounds) break;
    std::printf("round %d of %d below a bar\n", round, rounds);
    std::fflush(stdout);
    interleaved_round(4);
  }
  std::printf("below a bar in every round\n");
  return 1;
}
