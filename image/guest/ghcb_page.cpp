/*
 * Puts the GHCB page into use and takes it out again, with boot_ghcb as the mark, set only after
 * the page is shared and cleared, that teardown checks first.
 */
#include "image/arch/msr.h"
#include "image/decompressor/console.h"
#include "image/early-mm/page_attrs.h"
#include "image/guest/ghcb.h"
#include "image/guest/opcode_attr.h"
#include "image/guest/sev.h"
#include "image/runtime/cpu_caps.h"

extern "C" {

bool ghcb_page_init() {
  u64 page = u64(reinterpret_cast<usize>(&ghcb_page));
  if (decrypt_page_mapping(page) != 0) return false;
  auto* bytes = reinterpret_cast<volatile u8*>(&ghcb_page);
  // Cleared only after the mapping has changed, since the same memory reads differently through an
  // encrypted and a shared mapping.
  for (usize i = 0; i < sizeof(ghcb); ++i) bytes[i] = 0;
  opcode_tables_fill();
  boot_ghcb = &ghcb_page;

  if (sev_status_bits & sev_status_snp) {
    u64 pfn = page >> 12;
    u64 reply = ghcb_msr_exchange(pfn << 12 | ghcb_msr::register_gpa_req);
    // The reply must carry both the response code and the frame number that was sent.
    if ((reply & ghcb_msr::code_mask) != ghcb_msr::register_gpa_resp || (reply >> 12) != pfn)
      ghcb_terminate(term_ghcb_register);
  }
  return true;
}

void ghcb_page_teardown() {
  if (!boot_ghcb) return;
  if (!cpu_cap_present(cap_rdrand))
    fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
  u64 page = u64(reinterpret_cast<usize>(&ghcb_page));
  if (encrypt_page_mapping(page) != 0) fatal_error("Can't map GHCB page encrypted");
  if (drop_page_mapping(page) != 0) fatal_error("Can't unmap GHCB page");
}

}  // extern "C"
