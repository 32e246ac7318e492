/*
 * Gets random bytes from the firmware's RNG protocol, either straight into a caller's buffer or
 * into a seed table installed for later boot stages. The table joins fresh bytes with those of an
 * earlier table, and the earlier one is wiped and freed only after its replacement is installed.
 * Both entry points look the protocol up anew and return its status if that fails.
 */
#include "image/efi-stub/rng.h"

#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/efi-stub/stub_main.h"
#include "image/runtime/string.h"

namespace {

u64 locate_rng(efi_status* s) {
  u64 rng = 0;
  *s = efi_locate_protocol(&efi_guids::rng, &rng);
  // Success with a null interface is turned into an error, so callers need to test the status
  // alone.
  if (!efi::failed(*s) && !rng) *s = efi::not_found;
  return rng;
}

efi_status get_rng(u64 rng, const efi_guid* algorithm, u64 size, void* out) {
  return efi_call_member(rng, efi_rng::get_rng, rng, algorithm, size, out);
}

u64 config_table(const efi_guid& guid) {
  u64 g[2];
  __builtin_memcpy(g, &guid, sizeof g);
  return stub_config_table(g[0], g[1]);
}

}  // namespace

extern "C" efi_status rng_fill_bytes(u64 size, void* out) {
  efi_status s;
  const u64 rng = locate_rng(&s);
  if (efi::failed(s)) return s;
  return get_rng(rng, nullptr, size, out);
}

extern "C" efi_status install_random_seed_table() {
  efi_status s;
  const u64 rng = locate_rng(&s);
  if (efi::failed(s)) return s;

  auto* prev = reinterpret_cast<random_seed_table*>(config_table(efi_guids::seed_table));
  // A missing or overlong earlier seed counts as 0 bytes; it is then neither merged nor, later,
  // wiped and freed.
  const u32 kept = prev && prev->seed_len <= seed_table::kept_max ? prev->seed_len : 0;
  const u64 table_size = sizeof(random_seed_table) + seed_table::fresh_bytes + kept;
  void* mem = nullptr;
  s = efi_allocate_pool(efi::acpi_reclaim_memory, table_size, &mem);
  if (efi::failed(s)) {
    stub_log_printf("\0014WARNING: Failed to allocate memory for RNG seed.\n");
  } else {
    auto* seed = static_cast<random_seed_table*>(mem);
    s = get_rng(rng, &efi_guids::rng_algorithm_raw, seed_table::fresh_bytes, seed->seed_bytes);
    // Only a refusal of the raw algorithm leads to a second try, with the firmware's default;
    // other errors stand.
    if (s == efi::unsupported) s = get_rng(rng, nullptr, seed_table::fresh_bytes, seed->seed_bytes);
    if (!efi::failed(s)) {
      seed->seed_len = seed_table::fresh_bytes + kept;
      if (kept) memcpy(seed->seed_bytes + seed_table::fresh_bytes, prev->seed_bytes, kept);
      // On failure the earlier table has not been touched, so its seed stays usable.
      s = efi_install_configuration_table(&efi_guids::seed_table, seed);
    }
    if (!efi::failed(s)) {
      // The merged bytes now live in the new table only.
      if (kept) {
        memset(prev->seed_bytes, 0, kept);
        efi_free_pool(prev);
      }
      return s;
    }
    // Seed bytes never go back to the firmware readable.
    memset(seed, 0, table_size);
    efi_free_pool(seed);
    stub_log_printf("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
  }
  if (prev) stub_log_printf("\0014WARNING: Retaining bootloader-supplied seed only");
  return s;
}
