#include "testing/fakes/fake_rng.h"

#include <cstring>

namespace fake_efi {
namespace {

// The GUIDs of the UEFI standard, written here rather than taken from the stub.
constexpr efi_guid rng_protocol = {0x3152bca5, 0xeade, 0x433d,
                                   {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// EFI_RNG_ALGORITHM_RAW as it lies in memory.
constexpr u8 raw_guid[16] = {0xd7, 0x76, 0x31, 0xe4, 0xe8, 0xb6, 0x27, 0x48,
                             0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61};

}  // namespace

std::shared_ptr<fake_rng> install_rng(firmware& f) {
  auto rng = std::make_shared<fake_rng>();
  rng->record = f.new_record(0x10, 0x08);
  // GetRNG(This, RNGAlgorithm, RNGValueLength, RNGValue) at 0x08 / 0x04.
  f.set_fn(rng->record, 0x08, 0x04, {arg::p, arg::p, arg::n, arg::p},
           [rng](const args& a) -> efi_status {
             rng_call c{rng_algorithm::default_one, a[2], a.ptr<u8>(3)};
             if (a[1]) c.algorithm = std::memcmp(a.ptr<u8>(1), raw_guid, 16) == 0
                                         ? rng_algorithm::raw
                                         : rng_algorithm::other;
             rng->calls.push_back(c);
             if (rng->answer) return rng->answer(c);
             for (u64 i = 0; i < c.size; ++i) c.buffer[i] = rng->next_byte++;
             return efi::success;
           });
  f.install_protocol(f.new_handle(), rng_protocol, rng->record);
  return rng;
}

}  // namespace fake_efi
