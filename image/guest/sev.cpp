#include "image/guest/sev.h"

#include "image/arch/cpu.h"
#include "image/arch/guest_ops.h"
#include "image/arch/msr.h"
#include "image/arch/physmem.h"
#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/guest/cpuid_guest.h"
#include "image/guest/ghcb.h"
#include "image/placement/efi_tables.h"
#include "image/runtime/boot_data.h"

namespace {

// 067b1f5f-cf26-44c5-8554-93d777912d42, as the firmware stores it.
constexpr config_table_guid cc_blob_guid = {
    {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

constexpr u32 max_protocol_version = 2;

u64 find_cc_blob(boot_param_block* block) {
  u64 tables;
  u32 count;
  if (firmware_config_tables(block, &tables, &count) == 0) {
    u64 blob = vendor_table_by_guid(block, tables, count, cc_blob_guid);
    if (blob) return blob;
  }
  // The first blob record decides; one too short to hold an address holds none.
  u64 blob = 0;
  boot_data_for_each(block, [&](u64 addr, const boot_data_record& rec) {
    if (rec.record_type != bd_cc_blob) return false;
    if (const u8* p = boot_data_payload(addr, rec, 4))
      blob = u64(p[0]) | u64(p[1]) << 8 | u64(p[2]) << 16 | u64(p[3]) << 24;
    return true;
  });
  return blob;
}

void remember_range_maxima(const cpuid_page& page) {
  for (u32 i = 0; i < page.count; ++i) {
    const cpuid_page_entry& e = page.entries[i];
    if (e.eax_in == 0) cpuid_std_max = e.eax;
    if (e.eax_in == 0x40000000) cpuid_hyp_max = e.eax;
    if (e.eax_in == 0x80000000) cpuid_ext_max = e.eax;
  }
}

void negotiate_protocol() {
  u64 reply = ghcb_msr_exchange(ghcb_msr::sev_info_req);
  u64 max = reply >> 48, min = (reply >> 32) & 0xFFFF;
  // A range whose minimum lies above its maximum holds no version either side speaks.
  if ((reply & ghcb_msr::code_mask) != ghcb_msr::sev_info_resp || max == 0 || min > max ||
      min > max_protocol_version)
    ghcb_terminate(term_protocol_range);
  ghcb_protocol_version = u16(max < max_protocol_version ? max : max_protocol_version);
}

void check_snp_prerequisites() {
  if (ghcb_protocol_version < 2) ghcb_terminate(term_snp_unsupported);
  u64 reply = ghcb_msr_exchange(ghcb_msr::hv_features_req);
  if ((reply & ghcb_msr::code_mask) != ghcb_msr::hv_features_resp || !(reply & (1ull << 12)))
    ghcb_terminate(term_snp_unsupported);
  // Only VMPL0 may lower another VMPL's permissions: target VMPL 1, no permissions.
  constexpr u64 target_vmpl1 = 1;
  if (arch_rmpadjust(u64(reinterpret_cast<usize>(&ghcb_page)), false, target_vmpl1) != 0)
    ghcb_terminate(term_not_vmpl0);
}

}  // namespace

extern "C" {

bool load_cc_blob(boot_param_block* block) {
  if (!block) return false;
  u64 address = find_cc_blob(block);
  if (!address) return false;

  const auto* blob = reinterpret_cast<const cc_blob*>(arch_phys_ptr(address, sizeof(cc_blob)));
  if (blob->magic != cc_blob_magic) ghcb_terminate(term_snp_unsupported);
  if (blob->cpuid_page_address == 0 || blob->cpuid_page_length < 4096)
    ghcb_terminate(term_cpuid_table);
  const auto* page = reinterpret_cast<const cpuid_page*>(
      arch_phys_ptr(blob->cpuid_page_address, sizeof(cpuid_page)));
  if (page->count == 0 || page->count > cpuid_page_max_entries) ghcb_terminate(term_cpuid_table);

  const u8* from = reinterpret_cast<const u8*>(page);
  u8* to = reinterpret_cast<u8*>(&cpuid_page_copy);
  for (usize i = 0; i < sizeof(cpuid_page); ++i) to[i] = from[i];
  // The copy is what every later lookup reads; check its count again after the copy.
  if (cpuid_page_copy.count == 0 || cpuid_page_copy.count > cpuid_page_max_entries)
    ghcb_terminate(term_cpuid_table);
  remember_range_maxima(cpuid_page_copy);
  // The block has 32 bits for it. A blob above 4 GiB still serves the image (its CPUID page
  // is copied above), but its low half would point the kernel at unrelated memory: 0 tells
  // the kernel there is no blob, and the boot identity maps then map none.
  block->cc_blob_location = address >> 32 ? 0 : u32(address);
  return true;
}

void sev_guest_setup(boot_param_block* block) {
  if (block) block->cc_blob_location = 0;
  if (!cpuid_reports_sev()) return;
  bool blob = load_cc_blob(block);

  // Under SEV-ES these trap to the early #VC handler, which now answers from the copy.
  if (!cpuid_reports_sev()) {
    if (blob) fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
    return;
  }
  u32 cbit = arch_cpuid(cpuid_sev_leaf, 0).ebx & 0x3F;

  sev_status_bits = arch_rdmsr(msr_sev_status);
  if (!(sev_status_bits & sev_status_sev)) return;
  if (sev_status_bits & sev_status_es) negotiate_protocol();
  if (sev_status_bits & sev_status_snp)
    check_snp_prerequisites();
  else if (blob)
    fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  mem_encrypt_mask = 1ull << cbit;
}

}  // extern "C"
