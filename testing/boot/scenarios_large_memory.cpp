// Guests with more memory than a small window reaches: 40 GiB through SeaBIOS and OVMF, and
// 1 TiB under 5-level paging whose memory above 4 GiB starts past the hole QEMU leaves below
// 1 TiB. RAM is backed without reservation, so the host spends only what the guest touches.
// Each asks that some boot put the kernel above 8 GiB (with 40 GiB about four in five slots lie
// there, so six boots miss it about once in 30000 runs; with 1 TiB all but 0.3%) and that the
// probe kernel mapped all of the memory map, so that a placement there is checked like any other.
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

std::vector<std::string> guest_ram(const char* size) {
  return {"-object", std::string("memory-backend-ram,id=m0,size=") + size + ",reserve=off",
          "-machine", "memory-backend=m0", "-m", size};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where the kernel went, as the probe kernel checks it against the block and the map.
std::vector<expectation> placed_soundly() {
  return {
      equals("placement_in_ram", "yes"),
      equals("placement_clear", "yes"),
  };
}

constexpr const char* above_8g = "0x200000000";

}  // namespace

std::vector<scenario> large_memory_scenarios() {
  return {
      {
          // QEMU's default processor has no 1 GiB pages: the probe maps 2 MiB pages.
          .name = "placement_40g_seabios",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "probe.token=forty-gib-3e5a",
          .qemu_args = guest_ram("40G"),
          // The map: 3 GiB below the PCI hole, 37 GiB from 4 GiB, and the range below 1 TiB
          // that QEMU reserves for an AMD processor's HyperTransport, mapped too.
          .expected = sound_boot(placed_soundly() + std::vector<expectation>{
              equals("cmdline", "probe.token=forty-gib-3e5a"),
              equals("loader_type", "0xb0"),
              equals("e820_count", "8"),
              equals("e820_3", "0x100000,0xbfee0000,1"),
              equals("e820_6", "0x100000000,0x940000000,1"),
              equals("e820_7", "0xfd00000000,0x300000000,2"),
              equals("e820_ram_bytes", "0x9fff7fc00"),
              equals("identity_map", "all"),
              equals("identity_map_end", "0x10000000000"),
              equals("identity_map_pages", "2m"),
              equals("paging_levels", "4"),
          }),
          .time_limit_s = 50,
          .efi = {.boots = 6, .distinct_placements = 2, .some_placement_at_least = above_8g},
          .initrd_bytes = 4u << 20,
          .boots_at_once = 3,
      },
      {
          .name = "placement_40g_ovmf",
          .loader = loader_kind::ovmf_esp,
          .qemu_args = guest_ram("40G") + std::vector<std::string>{"-cpu", "qemu64,+pdpe1gb"},
          // q35 keeps 2 GiB below 4 GiB and 38 GiB above; OVMF names no range past them.
          .expected = sound_boot(placed_soundly() + std::vector<expectation>{
              e820_entry("0x100000000,0x980000000,1"),
              equals("identity_map", "all"),
              equals("identity_map_end", "0xa80000000"),
              equals("cmdline", ""),
              equals("loader_type", "0x21"),
              equals("efi_signature", "EL64"),
              equals("efi_system_table_valid", "yes"),
              equals("efi_e820_consistent", "yes"),
              equals("identity_map_pages", "1g"),
              equals("paging_levels", "4"),
              equals("handed_map_text", "ok"),
              equals("handed_map_data", "ok"),
          }),
          .time_limit_s = 110,
          .efi = {.boots = 6, .distinct_placements = 2, .some_placement_at_least = above_8g},
          .boots_at_once = 3,
      },
      {
          // 3 GiB below the PCI hole, then nothing up to 1 TiB: almost every slot lies past
          // 1 TiB, which only 1 GiB pages map in a handful of tables.
          .name = "placement_1t_5level",
          .loader = loader_kind::qemu_kernel,
          .cmdline = "probe.token=one-tib-8c07",
          .qemu_args = guest_ram("1T") + std::vector<std::string>{"-cpu", "max,phys-bits=48"},
          .expected = sound_boot(placed_soundly() + std::vector<expectation>{
              equals("cmdline", "probe.token=one-tib-8c07"),
              equals("paging_levels", "5"),
              equals("handed_walk_levels", "5"),
              equals("handed_map_text", "ok"),
              equals("handed_map_data", "ok"),
              equals("e820_count", "8"),
              equals("e820_3", "0x100000,0xbfedf000,1"),
              equals("e820_6", "0xfd00000000,0x300000000,2"),
              equals("e820_7", "0x10000000000,0xff40000000,1"),
              equals("e820_ram_bytes", "0xfffff7ec00"),
              equals("identity_map", "all"),
              equals("identity_map_end", "0x1ff40000000"),
              equals("identity_map_pages", "1g"),
          }),
          .time_limit_s = 50,
          .efi = {.boots = 2, .distinct_placements = 2, .some_placement_at_least = above_8g},
          .initrd_bytes = 4u << 20,
          .boots_at_once = 2,
      },
  };
}

}  // namespace ki::boot
