#pragma once
// Host stand-ins for the encrypted-guest hooks the early page tables call (image/guest/): they
// record their calls, and the page-state changes go into the system-register fake's event log
// so their order against flushes and CR3 loads shows.
#include <functional>
#include <vector>

#include "image/format/types.h"

namespace fake {

struct guest_hooks_state {
  std::vector<u64> ident_map_extras_tables;  // the top table sev_ident_map_extras was given
  std::function<void()> on_ident_map_extras;
  std::function<void(u64 page)> on_page_state;  // runs inside either page-state change
  int unhandled_features_checks = 0;
  u64 ghcb_page = ~0ull;  // in_ghcb_page is true inside this page
  int ghcb_teardowns = 0;
};

guest_hooks_state& guest_hooks();
void reset_guest_hooks();  // also clears sev_status_bits and mem_encrypt_mask

}  // namespace fake
