// UEFI boots about PCI: "efi=disable_early_pci_dma" with a device behind a PCIe root port, where
// the probe kernel reads the root port's Command register over configuration space; and an e1000
// with its option ROM, whose bd_pci_rom record must carry the ROM file QEMU loaded. The root-port
// pair runs under OVMF IA32 too.
#include <fstream>
#include <sstream>

#include "testing/boot/process.h"
#include "testing/boot/scenarios.h"

namespace ki::boot {
namespace {

constexpr const char* e1000_rom = KI_IPXE_E1000_ROM;
constexpr const char* virtio_rom = KI_IPXE_VIRTIO_ROM;
constexpr const char* vga_rom = KI_STDVGA_ROM;

// The probe's checksum of a ROM: FNV-1a, 64-bit.
std::string fnv1a_hex(const std::string& bytes) {
  unsigned long long h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  std::ostringstream s;
  s << "0x" << std::hex << h;
  return s.str();
}

std::string hex_bytes(const std::string& bytes) {
  std::ostringstream s;
  s << std::hex;
  for (unsigned char c : bytes) s << (c < 16 ? "0" : "") << static_cast<unsigned>(c);
  return s.str();
}

// The record's ROM bytes are the ROM file QEMU loaded for the device: as many bytes as the file
// holds, beginning with the PCI expansion ROM signature 0x55 0xAA.
after_boot_check rom_is_file(int index, const std::string& path) {
  return [=](const boot_outcome& o) -> std::vector<std::string> {
    const std::string file = read_file(path);
    if (file.size() < 16) return {"cannot read the ROM file " + path};
    const std::string key = "pci_rom_" + std::to_string(index) + "_";
    const std::string *size = o.r.find(key + "rom_size"), *head = o.r.find(key + "head"),
                      *sum = o.r.find(key + "fnv1a");
    if (!size || !head || !sum) return {"no ROM bytes reported for record " + std::to_string(index)};
    std::vector<std::string> problems;
    if (std::stoull(*size, nullptr, 16) != file.size())
      problems.push_back(key + "rom_size is " + *size + ", the file holds " + std::to_string(file.size()));
    if (head->rfind("55aa", 0) != 0) problems.push_back(key + "head does not start with 55aa: " + *head);
    if (*head != hex_bytes(file.substr(0, 16)))
      problems.push_back(key + "head is " + *head + ", the file begins " + hex_bytes(file.substr(0, 16)));
    if (*sum != fnv1a_hex(file))
      problems.push_back(key + "fnv1a is " + *sum + ", the file's is " + fnv1a_hex(file));
    return problems;
  };
}

// The standard VGA's record on bus 0.
std::vector<expectation> vga_rom_record() {
  return {equals("pci_rom_0_vendor", "0x1234"), equals("pci_rom_0_devid", "0x1111"),
          equals("pci_rom_0_location", "0000:00:01.0"),
          equals("pci_rom_0_payload_len_matches", "yes")};
}

// A PCIe root port at 00:03.0 of q35 with a NIC behind it on bus 1, driven by the firmware,
// whose driver makes the firmware enable bus mastering upstream.
const std::vector<std::string> root_port_machine = {
    "-m", "512M", "-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x3,chassis=1",
    "-device", std::string("virtio-net-pci,bus=rp1,addr=0x0,romfile=") + virtio_rom};

std::vector<expectation> root_port(const std::string& command, const std::string& bus_master) {
  return std::vector<expectation>{
             equals("pci_bridge_count", "1"),
             equals("pci_bridge_0", "0000:00:03.0"),
             equals("pci_bridge_0_secondary_bus", "1"),
             equals("pci_bridge_0_device", "0x1af4:0x1041"),
             // The NIC keeps its own bus mastering: only the bridge's is turned off.
             equals("pci_bridge_0_device_command", "0x7"),
             equals("pci_bridge_0_command", command),
             equals("pci_bridge_0_bus_master", bus_master),
             equals("pci_rom_count", "2"),
             equals("pci_rom_1_vendor", "0x1af4"),
             equals("pci_rom_1_devid", "0x1041"),
             equals("pci_rom_1_location", "0000:01:00.0"),
             equals("pci_rom_1_payload_len_matches", "yes"),
         } +
         vga_rom_record();
}

}  // namespace

std::vector<scenario> efi_pci_scenarios() {
  return {
      {
          .name = "ovmf_pci_dma_option_clears_root_port_bus_master",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr efi=disable_early_pci_dma",
          .qemu_args = root_port_machine,
          .expected = efi_stub_boot("EL64", std::vector<expectation>{
                                   equals("cmdline", "nokaslr efi=disable_early_pci_dma")} +
                               root_port("0x3", "clear")),
          .time_limit_s = 100,
          .after_boot = {rom_is_file(1, virtio_rom), rom_is_file(0, vga_rom)},
      },
      {
          .name = "ovmf_pci_dma_default_root_port_bus_master_as_firmware_left",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr",
          .qemu_args = root_port_machine,
          // The firmware leaves the root port bus-mastering for the NIC's driver.
          .expected = efi_stub_boot("EL64", std::vector<expectation>{equals("cmdline", "nokaslr")} +
                               root_port("0x7", "set")),
          .time_limit_s = 100,
          .after_boot = {rom_is_file(1, virtio_rom), rom_is_file(0, vga_rom)},
      },
      {
          // The same walk of PCI I/O handles under 32-bit firmware (4-byte handles, every
          // call through the thunk), entered through the 32-bit handover.
          .name = "ovmf32_pci_dma_option_clears_root_port_bus_master",
          .loader = loader_kind::ovmf32_kernel,
          .cmdline = "nokaslr efi=disable_early_pci_dma",
          .qemu_args = root_port_machine,
          .expected = efi_stub_boot("EL32", std::vector<expectation>{
                                   equals("cmdline", "nokaslr efi=disable_early_pci_dma")} +
                                   root_port("0x3", "clear")),
          .time_limit_s = 100,
          .after_boot = {rom_is_file(1, virtio_rom), rom_is_file(0, vga_rom)},
      },
      {
          // Without the option IA32 firmware too leaves the root port bus-mastering, so the
          // scenario above saw the stub clear it.
          .name = "ovmf32_pci_dma_default_root_port_bus_master_as_firmware_left",
          .loader = loader_kind::ovmf32_kernel,
          .cmdline = "nokaslr",
          .qemu_args = root_port_machine,
          .expected = efi_stub_boot("EL32", std::vector<expectation>{equals("cmdline", "nokaslr")} +
                                   root_port("0x7", "set")),
          .time_limit_s = 100,
      },
      {
          .name = "ovmf_e1000_option_rom_record",
          .loader = loader_kind::ovmf_kernel,
          .cmdline = "nokaslr",
          .qemu_args = {"-m", "512M", "-device",
                        std::string("e1000,bus=pcie.0,addr=0x5,romfile=") + e1000_rom},
          .expected = efi_stub_boot("EL64", std::vector<expectation>{
                                   equals("cmdline", "nokaslr"),
                                   equals("pci_bridge_count", "0"),
                                   equals("pci_rom_count", "2"),
                                   equals("pci_rom_1_vendor", "0x8086"),
                                   equals("pci_rom_1_devid", "0x100e"),
                                   equals("pci_rom_1_location", "0000:00:05.0"),
                                   equals("pci_rom_1_payload_len_matches", "yes"),
                               } +
                               vga_rom_record()),
          .time_limit_s = 100,
          .after_boot = {rom_is_file(1, e1000_rom), rom_is_file(0, vga_rom)},
      },
  };
}

}  // namespace ki::boot
