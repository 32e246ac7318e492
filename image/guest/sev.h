#pragma once
// AMD SEV guest state and set-up, as the rest of the image sees it.
#include "image/format/types.h"

struct boot_param_block;

inline constexpr u64 sev_status_sev = 1ull << 0;
inline constexpr u64 sev_status_es = 1ull << 1;
inline constexpr u64 sev_status_snp = 1ull << 2;
// SEV-SNP feature bits the image copes with: the three above and 8, 9, 14, 17, 23.
inline constexpr u64 snp_features_handled = 0x824307;

// The confidential-computing blob the firmware leaves for the guest.
struct cc_blob {
  u32 magic;
  u8 not_interpreted[20];
  u64 cpuid_page_address;
  u32 cpuid_page_length;
  u32 reserved;
};
static_assert(sizeof(cc_blob) == 40);
static_assert(__builtin_offsetof(cc_blob, cpuid_page_address) == 0x18);
static_assert(__builtin_offsetof(cc_blob, cpuid_page_length) == 0x20);
inline constexpr u32 cc_blob_magic = 0x45444D41;  // "AMDE"

inline constexpr u32 cpuid_sev_leaf = 0x8000001F;

extern "C" {

// Set before the image copies itself, so both live in the copied initialised data.
extern u64 sev_status_bits;
extern u64 mem_encrypt_mask;

// CPUID leaf 0x8000001F exists and reports SEV.
bool cpuid_reports_sev();
u64 query_sev_status();
u64 snp_unhandled_features(u64 status);
bool load_cc_blob(boot_param_block* block);
void sev_guest_setup(boot_param_block* block);
u64 sev_ident_map_extras(u64 new_top_table);
void snp_unhandled_features_stop();

// 64-bit read-back check of new tables (early-mm).
u64 cbit_readback_check64(u64 new_top_table);

}  // extern "C"
