#include "image/arch/physmem.h"
#include "image/decompressor/console.h"
#include "image/format/param_block.h"
#include "image/placement/kaslr.h"
#include "image/placement/rsdp.h"
#include "image/runtime/cmdline.h"
#include "image/runtime/string.h"

// The SRAT's memory ranges that are not hot-pluggable. Any table that is missing or does not
// parse leaves placement without the filter rather than failing the boot.

namespace {

constexpr u64 sdt_header_bytes = 36;
constexpr u64 srat_first_subtable = 48;
constexpr u8 srat_memory_affinity = 1;
constexpr u32 srat_hot_pluggable = 0x2;
// A memory affinity subtable is read up to its flags word.
constexpr u64 memory_affinity_read = 32;

bool signature_is(u64 table, const char* sig) {
  const u8* p = arch_phys_ptr(table, 4);
  for (int i = 0; i < 4; ++i)
    if (p[i] != u8(sig[i])) return false;
  return true;
}

// The RSDP named by "acpi_rsdp", else the one in the block; 0 for none.
u64 rsdp_address() {
  char value[19];
  const int n = cmdline_get_value("acpi_rsdp", value, sizeof value);
  if (n > 18) {
    print_warning("acpi_rsdp= value too long; ignoring");
  } else if (n >= 0) {
    u64 addr;
    if (parse_u64_strict(value, 16, &addr) == 0 && addr) return addr;
  }
  return param_block_ptr->rsdp_location;
}

u64 find_srat(u64 rsdp) {
  char acpi[10];
  const bool force_rsdt = cmdline_get_value("acpi", acpi, sizeof acpi) == 4 && !strncmp(acpi, "rsdt", 4);
  const u8 revision = phys_read8(rsdp + 15);
  const u64 xsdt = phys_read_le(rsdp + 24, 8);
  const bool use_xsdt = !force_rsdt && xsdt && revision > 1;
  const u64 root = use_xsdt ? xsdt : phys_read_le(rsdp + 16, 4);
  if (!root) return 0;
  const u64 entry_bytes = use_xsdt ? 8 : 4;
  const u64 length = phys_read_le(root + 4, 4);
  if (length < sdt_header_bytes + entry_bytes) return 0;
  const u64 entries = (length - sdt_header_bytes) / entry_bytes;
  for (u64 i = 0; i < entries; ++i) {
    const u64 table = phys_read_le(root + sdt_header_bytes + i * entry_bytes, int(entry_bytes));
    if (table && signature_is(table, "SRAT")) return table;
  }
  return 0;
}

}  // namespace

int srat_immovable_spans() {
  char acpi[10];
  if (cmdline_get_value("acpi", acpi, sizeof acpi) == 3 && !strncmp(acpi, "off", 3)) return 0;
  const u64 rsdp = rsdp_address();
  if (!rsdp) return 0;
  const u64 srat = find_srat(rsdp);
  if (!srat) return 0;

  const u64 end = srat + phys_read_le(srat + 4, 4);
  int stored = 0;
  for (u64 p = srat + srat_first_subtable; p + 2 < end;) {
    const u8 type = phys_read8(p);
    const u8 length = phys_read8(p + 1);
    if (!length) return 0;
    // A memory affinity entry too short for its fields, or running past the table, is
    // malformed: no filter rather than fields read from beyond it.
    if (type == srat_memory_affinity) {
      if (length < memory_affinity_read || p + length > end) return 0;
      const u64 base = phys_read_le(p + 8, 8);
      const u64 size = phys_read_le(p + 16, 8);
      const u32 flags = u32(phys_read_le(p + 28, 4));
      if (!(flags & srat_hot_pluggable) && size) placement.immovable_spans[stored++] = {base, size};
      if (stored == immovable_span_capacity) return 0;
    }
    p += length;
  }
  return stored;
}
