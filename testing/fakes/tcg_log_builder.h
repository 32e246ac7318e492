#pragma once
// Builds TCG event-log records byte by byte, for the tests and the fake TCG2 protocol.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image/efi-stub/tcg_log.h"

namespace tcg_test {

inline std::vector<u8> bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline void put16(std::vector<u8>& v, u16 x) { v.insert(v.end(), {u8(x), u8(x >> 8)}); }
inline void put32(std::vector<u8>& v, u32 x) {
  v.insert(v.end(), {u8(x), u8(x >> 8), u8(x >> 16), u8(x >> 24)});
}

// TCG_PCR_EVENT with a 20-byte digest of `fill`.
inline std::vector<u8> pcr_event(u32 pcr, u32 type, const std::vector<u8>& data, u8 fill = 0xD1) {
  std::vector<u8> v;
  put32(v, pcr);
  put32(v, type);
  v.insert(v.end(), 20, fill);
  put32(v, static_cast<u32>(data.size()));
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// The header event that opens a TCG 2 log, listing {algorithm id, digest size} pairs.
inline std::vector<u8> spec_id_event(const std::vector<std::pair<u16, u16>>& algorithms) {
  std::vector<u8> data(tcg::spec_id::signature_text,
                       tcg::spec_id::signature_text + tcg::spec_id::signature_size);
  put32(data, 0);                          // platform class
  data.insert(data.end(), {0, 2, 0, 2});   // id_event version 2.0, errata 0, UINTN size 2 (8 bytes)
  put32(data, static_cast<u32>(algorithms.size()));
  for (auto [id, size] : algorithms) {
    put16(data, id);
    put16(data, size);
  }
  data.push_back(0);  // no vendor information
  std::vector<u8> v;
  put32(v, 0);
  put32(v, tcg::ev_no_action);
  v.insert(v.end(), 20, 0);
  put32(v, static_cast<u32>(data.size()));
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// TCG_PCR_EVENT2 with the given {algorithm id, digest} list.
inline std::vector<u8> event2(u32 pcr, u32 type,
                              const std::vector<std::pair<u16, std::vector<u8>>>& digests,
                              const std::vector<u8>& data) {
  std::vector<u8> v;
  put32(v, pcr);
  put32(v, type);
  put32(v, static_cast<u32>(digests.size()));
  for (const auto& [id, d] : digests) {
    put16(v, id);
    v.insert(v.end(), d.begin(), d.end());
  }
  put32(v, static_cast<u32>(data.size()));
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// Shorthand for a digest of `size` bytes of `fill`.
inline std::pair<u16, std::vector<u8>> digest(u16 id, u16 size, u8 fill = 0xAB) {
  return {id, std::vector<u8>(size, fill)};
}

}  // namespace tcg_test
