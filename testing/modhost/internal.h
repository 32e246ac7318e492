#pragma once
// Pieces of the test host shared between its files.

#include "testing/modhost/modhost.h"

namespace modhost {

// Memory in the lowest 2 GiB of the process, where module code can reach it.
void *low_map(usize size);
void low_unmap(void *p, usize size);

// Loaded images: port I/O and cli/sti are trapped only inside them.
void register_image(const void *base, usize size);
void unregister_image(const void *base);
bool in_image(const void *p);

// The address a module binds for a host symbol (trampoline, low-memory data or code stub).
void *standin_address(const std::string &name);

// Places every stand-in (trampolines, data, code) in low memory; idempotent.
void ensure_bound();

// Forgets every lock holder (host_state::reset).
void drop_lock_holders();

bool verify_cms(const u8 *content, usize content_len, const u8 *sig, usize sig_len,
                const std::string &cert_path, std::string *error);

} // namespace modhost
