/*
 * Supplies the encrypted-guest hooks and the two globals that go with them. Page-state events live
 * in the system-register fake, so reset_guest_hooks leaves them there; a test that checks their
 * order needs reset_system_regs too.
 */
#include "testing/fakes/guest_hooks_fake.h"

#include "image/guest/ghcb.h"
#include "image/guest/page_state.h"
#include "image/guest/sev.h"
#include "testing/fakes/fake_system_regs.h"

namespace fake {

guest_hooks_state& guest_hooks() {
  static guest_hooks_state state;
  return state;
}

void reset_guest_hooks() {
  guest_hooks() = {};
  sev_status_bits = 0;
  mem_encrypt_mask = 0;
}

}  // namespace fake

extern "C" {

u64 sev_status_bits = 0;
u64 mem_encrypt_mask = 0;

u64 sev_ident_map_extras(u64 new_top_table) {
  fake::guest_hooks().ident_map_extras_tables.push_back(new_top_table);
  if (fake::guest_hooks().on_ident_map_extras) fake::guest_hooks().on_ident_map_extras();
  return new_top_table;
}
void snp_unhandled_features_stop() { fake::guest_hooks().unhandled_features_checks++; }
// Clearing the low 12 bits gives the page start: 0x5123 becomes 0x5000. The default ghcb_page of
// all ones is not a page start, so no address matches until a test sets one.
bool in_ghcb_page(u64 address) { return (address & ~0xFFFull) == fake::guest_hooks().ghcb_page; }
void ghcb_page_teardown() { fake::guest_hooks().ghcb_teardowns++; }
void snp_page_to_private(u64 address) {
  // Logged before the hook runs, so events the hook adds come after this one.
  fake::system_regs().events.emplace_back("private", address);
  if (fake::guest_hooks().on_page_state) fake::guest_hooks().on_page_state(address);
}
void snp_page_to_shared(u64 address) {
  fake::system_regs().events.emplace_back("shared", address);
  if (fake::guest_hooks().on_page_state) fake::guest_hooks().on_page_state(address);
}

}  // extern "C"
