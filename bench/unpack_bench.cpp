// unpack_kernel_image against the bare LZ4 block decoder over the same blocks.
//
// The kernel is synthetic but shaped like a linked one: 34 MiB of code-like bytes in three
// 2 MiB-aligned segments and 200000 relocations, in two layouts: segments stored 2 MiB into the
// file (placement moves everything) and segments already in place. The ratios printed at the
// end are (best time of the bare decoder) / (best time of unpack_kernel_image at the default
// address), measured in turn; --min-ratio=R fails the program when the in-place layout (frame
// handling alone) is below R, --min-ratio-moved=R when the moving one is. The ratio with the
// relocations applied at a displacement is printed after them.
#include <benchmark/benchmark.h>
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/decompressor/heap.h"
#include "image/decompressor/unpack.h"

extern "C" [[noreturn]] void fatal_error(const char* message) {
  std::fprintf(stderr, "fatal_error: %s\n", message);
  std::abort();
}

namespace {

constexpr u64 mib = 0x100000;
constexpr u64 virt_base = 0xFFFFFFFF81000000;

void put32(std::vector<u8>& b, u64 off, u32 v) { std::memcpy(b.data() + off, &v, 4); }
void put64(std::vector<u8>& b, u64 off, u64 v) { std::memcpy(b.data() + off, &v, 8); }

struct bench_kernel {
  std::vector<u8> frame;
  std::vector<std::pair<const u8*, int>> blocks;  // compressed bytes and decoded size
  u32 unpacked = 0;
  u32 limit = 0;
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

// moved: the segments lie 2 MiB into the file, as a linker aligning them to 2 MiB leaves
// them, so placement moves the whole image. Otherwise the first segment starts at the file's
// start (taking in the headers) and every segment already lies at its place.
bench_kernel make_kernel(bool moved) {
  std::mt19937 rng(2026);
  const u64 seg_size[3] = {20 * mib, 8 * mib, 4 * mib};
  const u64 file_start = moved ? 2 * mib : 0;
  u64 elf_size = file_start;
  for (u64 s : seg_size) elf_size += s;
  std::vector<u8> k(elf_size, 0);
  const u8 ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(k.data(), ident, sizeof ident);
  put64(k, 0x18, 0x1000000);
  put64(k, 0x20, 64);
  const u16 phnum = 3;
  std::memcpy(k.data() + 0x38, &phnum, 2);
  u64 off = file_start, phys = 0x1000000;
  for (int i = 0; i < 3; ++i) {
    const u64 p = 64 + 56 * i;
    put32(k, p, 1);
    put64(k, p + 0x08, off);
    put64(k, p + 0x10, phys - 0x1000000 + virt_base);
    put64(k, p + 0x18, phys);
    put64(k, p + 0x20, seg_size[i]);
    put64(k, p + 0x28, seg_size[i]);
    put64(k, p + 0x30, 2 * mib);
    const u64 headers = off == 0 ? 0x1000 : 0;
    fill_code_like(k.data() + off + headers, seg_size[i] - headers, rng);
    off += seg_size[i];
    phys += seg_size[i];
  }
  const u64 placed = phys - 0x1000000;
  // Relocation lists: 64-bit fields, then inverse, then 32-bit, read backwards.
  std::vector<u32> lists[3];
  for (int l = 0; l < 3; ++l)
    for (int i = 0; i < (l == 1 ? 20000 : 90000); ++i)
      lists[l].push_back(static_cast<u32>(virt_base + (rng() % (placed - 8))));
  for (auto& l : lists) std::sort(l.begin(), l.end());  // as the packer writes them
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

  bench_kernel b;
  b.unpacked = static_cast<u32>(k.size());
  b.limit = static_cast<u32>(placed - 8);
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
    b.blocks.push_back({nullptr, n});
  }
  put(b.unpacked);
  for (size_t i = 0; i < offsets.size(); ++i) b.blocks[i].first = b.frame.data() + offsets[i];
  return b;
}

const bench_kernel& kernel(bool moved = true) {
  static const bench_kernel m = make_kernel(true), in_place = make_kernel(false);
  return moved ? m : in_place;
}

std::vector<u8>& destination() {
  static std::vector<u8> d(kernel().unpacked + 2 * mib, 1);  // touched once: no page faults timed
  return d;
}

void bare_decoder(benchmark::State& state) {
  const auto& k = kernel();
  auto& d = destination();
  for (auto _ : state) {
    char* out = reinterpret_cast<char*>(d.data());
    for (const auto& [src, n] : k.blocks) {
      if (LZ4_decompress_fast(reinterpret_cast<const char*>(src), out, n) < 0) std::abort();
      out += n;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * k.unpacked);
}

void unpack_kernel(benchmark::State& state) {
  const auto& k = kernel();
  auto& d = destination();
  const packed_kernel_view v{k.frame.data(), static_cast<u32>(k.frame.size()), k.unpacked, k.limit};
  for (auto _ : state) {
    decompressor_heap = {};
    const s64 entry = unpack_packed_kernel(v, reinterpret_cast<u64>(d.data()), 0x1000000 + 0x2A00000,
                                           [](const char* m) {
                                             std::fprintf(stderr, "%s\n", m);
                                             std::abort();
                                           });
    if (entry != 0) std::abort();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * k.unpacked);
}

double run_bare(bool moved = true) {
  const auto& k = kernel(moved);
  char* out = reinterpret_cast<char*>(destination().data());
  for (const auto& [src, n] : k.blocks) {
    if (LZ4_decompress_fast(reinterpret_cast<const char*>(src), out, n) < 0) std::abort();
    out += n;
  }
  return 0;
}

void run_unpack(u64 virt, bool moved = true) {
  const auto& k = kernel(moved);
  const packed_kernel_view v{k.frame.data(), static_cast<u32>(k.frame.size()), k.unpacked, k.limit};
  decompressor_heap = {};
  const s64 entry = unpack_packed_kernel(v, reinterpret_cast<u64>(destination().data()),
                                         virt, [](const char* m) {
                                           std::fprintf(stderr, "%s\n", m);
                                           std::abort();
                                         });
  if (entry != 0) std::abort();
}

// All in turn in every iteration, so a busy machine slows them alike; the fastest run of
// each is kept. Two ratios are gated: frame handling alone (the kernel whose segments are in
// place) and frame handling with placement (the kernel whose image placement moves), both at
// the default address (no relocation, as placement without randomization leaves it). The
// ratio with the relocation lists applied at a displacement is reported beside them.
double best_bare = 0, best_unpack = 0, best_relocated = 0, best_bare_in_place = 0,
       best_in_place = 0;

void interleaved_once() {
  using clock = std::chrono::steady_clock;
  auto keep = [](double& best, clock::time_point a, clock::time_point b) {
    const double t = std::chrono::duration<double>(b - a).count();
    if (best == 0 || t < best) best = t;
  };
  auto t0 = clock::now();
  run_bare();
  benchmark::ClobberMemory();
  auto t1 = clock::now();
  run_unpack(0x1000000);
  benchmark::ClobberMemory();
  auto t2 = clock::now();
  run_unpack(0x1000000 + 0x2A00000);
  benchmark::ClobberMemory();
  auto t3 = clock::now();
  run_bare(false);
  benchmark::ClobberMemory();
  auto t4 = clock::now();
  run_unpack(0x1000000, false);
  benchmark::ClobberMemory();
  auto t5 = clock::now();
  keep(best_bare, t0, t1);
  keep(best_unpack, t1, t2);
  keep(best_relocated, t2, t3);
  keep(best_bare_in_place, t3, t4);
  keep(best_in_place, t4, t5);
}

void interleaved(benchmark::State& state) {
  for (auto _ : state) interleaved_once();
  state.counters["ratio_in_place"] = best_bare_in_place / best_in_place;
  state.counters["ratio"] = best_bare / best_unpack;
  state.counters["ratio_relocated"] = best_bare / best_relocated;
}

// A further round of the same measurement, outside the library (it runs only once).
void interleaved_round(double seconds) {
  best_bare = best_unpack = best_relocated = best_bare_in_place = best_in_place = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do interleaved_once();
  while (std::chrono::steady_clock::now() < end);
}

}  // namespace

BENCHMARK(bare_decoder)->Unit(benchmark::kMillisecond);
BENCHMARK(unpack_kernel)->Unit(benchmark::kMillisecond);
BENCHMARK(interleaved)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  double min_ratio = 0, min_ratio_moved = 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--min-ratio=", 12) == 0)
      min_ratio = std::atof(argv[i] + 12);
    else if (std::strncmp(argv[i], "--min-ratio-moved=", 18) == 0)
      min_ratio_moved = std::atof(argv[i] + 18);
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("packed kernel: %u bytes unpacked, %zu packed, %zu blocks\n", kernel().unpacked,
              kernel().frame.size(), kernel().blocks.size());
  destination();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A busy machine can slow one side of a round more than the other; a real regression stays
  // below the bar in every round, noise rarely does.
  constexpr int rounds = 3;
  bool ok = false;
  for (int round = 1;; ++round) {
    if (best_bare == 0 || best_unpack == 0 || best_in_place == 0) return 1;
    const double in_place = best_bare_in_place / best_in_place, moved = best_bare / best_unpack;
    std::printf("ratio (bare decoder time / unpack_kernel_image time), segments in place: %.3f\n",
                in_place);
    std::printf("the same, placement moving the image: %.3f\n", moved);
    std::printf("the same, relocation lists applied at a displacement: %.3f\n",
                best_bare / best_relocated);
    ok = in_place >= min_ratio && moved >= min_ratio_moved;
    if (ok || round == rounds) break;
    std::printf("round %d of %d below %.3f / %.3f\n", round, rounds, min_ratio, min_ratio_moved);
    std::fflush(stdout);
    interleaved_round(4);
  }
  if (!ok) {
    std::printf("ratio below %.3f / %.3f in every round\n", min_ratio, min_ratio_moved);
    return 1;
  }
  return 0;
}
