/*
 * Builds the medium for the BIOS and direct-kernel loaders and expresses it as QEMU arguments.
 * build_disk picks a builder by loader kind; a builder reports failure through the disk's error
 * string, which build_disk checks before it appends the raw MBR disks. The files written here go
 * under the scenario's work directory. grub_config, socket_path and write_check_initrd also serve
 * the UEFI builder.
 */
#include "testing/boot/disk.h"

#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>

#include "testing/boot/process.h"
#include "testing/boot/stub_loader.h"
#include "testing/probe-kernel/probe_table.h"

namespace ki::boot {
namespace fs = std::filesystem;

// image_path and cmdline go in unquoted, so GRUB parses them as words of its script.
std::string grub_config(const std::string& image_path, const std::string& cmdline,
                        const char* command) {
  return "set timeout=0\n"
         "serial --unit=0 --speed=115200\n"
         "terminal_output console serial\n" +
         std::string(command) + " " + image_path + " " + cmdline + "\n"
         "boot\n"
         "echo \"loader-failure: GRUB could not start the image\"\n"
         "halt\n";
}

namespace {

disk grub_rescue_cd(const scenario& s, const std::string& image, const fs::path& work) {
  disk d;
  const fs::path root = work / "iso-root";
  const fs::path iso = work / "disk.iso";
  // With an error code, file system failures come back as the disk's error instead of an
  // exception.
  std::error_code ec;
  fs::create_directories(root / "boot" / "grub", ec);
  if (ec) return {{}, "cannot create " + root.string() + ": " + ec.message()};
  fs::copy_file(image, root / "boot" / "kernel-image", fs::copy_options::overwrite_existing, ec);
  if (ec) return {{}, "cannot copy " + image + ": " + ec.message()};
  std::ofstream(root / "boot" / "grub" / "grub.cfg")
      << grub_config("/boot/kernel-image", s.cmdline,
                     s.loader == loader_kind::grub_bios16 ? KI_GRUB_LOAD16_COMMAND
                                                           : KI_GRUB_LOAD32_COMMAND);
  const auto log = (work / "grub-mkrescue.log").string();
  const auto r = run_program({"grub-mkrescue", "--locales=", "--fonts=", "--themes=", "-o",
                              iso.string(), root.string()},
                             log, 60);
  if (!r.started || r.timed_out || r.exit_code != 0)
    return {{}, "grub-mkrescue failed (" + describe(r) + "), see " + log};
  // Boots from the CD first: disks from add_mbr_disks carry the boot mark too, and the BIOS could
  // otherwise start one of them.
  d.qemu_args = {"-cdrom", iso.string(), "-boot", "d"};
  return d;
}

// Raw disks whose first sector carries the boot mark and the given disk signature.
std::string add_mbr_disks(const scenario& s, const fs::path& work, std::vector<std::string>& args) {
  for (size_t i = 0; i < s.mbr_disks.size(); ++i) {
    const fs::path file = work / ("mbr-disk" + std::to_string(i) + ".img");
    std::string sector(512, '\0');
    // The signature is stored low byte first at offset 0x1B8: 0x12345678 becomes 78 56 34 12.
    for (int b = 0; b < 4; ++b) sector[0x1B8 + b] = static_cast<char>(s.mbr_disks[i] >> (8 * b));
    sector[0x1FE] = '\x55';
    sector[0x1FF] = '\xAA';
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << sector << std::string(1 << 20, '\0');
    if (!f) return "cannot write " + file.string();
    args.insert(args.end(), {"-drive", "file=" + file.string() + ",format=raw,if=ide"});
  }
  return "";
}

disk qemu_kernel(const scenario& s, const std::string& image, const std::string& work) {
  // The members not listed keep their defaults, so the machine stays pc.
  disk d{{"-kernel", image, "-append", s.cmdline}, ""};
  if (s.initrd_bytes) {
    // The probe kernel's check words: no two pages alike, so a kernel unpacked over them, or an
    // initrd moved or cut short, shows in its initrd_check.
    if (s.initrd_bytes % 8) return {{}, "an initrd of check words is a multiple of 8 bytes"};
    const std::string path = work + "/initrd.bin";
    if (auto e = write_check_initrd(path, s.initrd_bytes); !e.empty()) return {{}, e};
    d.qemu_args.insert(d.qemu_args.end(), {"-initrd", path});
  }
  return d;
}

}  // namespace

// The fallback name mixes a hash of the full path with the process id, so repeated calls in one
// process agree while concurrent runs are kept apart.
std::string socket_path(const std::string& dir, const std::string& name) {
  const fs::path there = fs::path(dir) / name;
  // One byte is kept for the terminating null: Linux has 108 bytes there, so paths up to 107 fit.
  constexpr size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  if (there.string().size() <= room) return there.string();
  const auto key = std::hash<std::string>{}(there.string()) ^ static_cast<size_t>(::getpid());
  char unique[32];
  std::snprintf(unique, sizeof unique, "ki-%016zx-", key);
  return (fs::temp_directory_path() / (unique + name)).string();
}

std::string write_check_initrd(const std::string& path, unsigned n) {
  probe::table_words words;
  std::string bytes;
  for (unsigned i = 0; i < n; i += 8) {
    const u64 w = words.next();
    // Low byte first; the second bound cuts the last word when n is no multiple of 8, so n = 12
    // writes one whole word and 4 bytes of the next.
    for (unsigned b = 0; b < 8 && i + b < n; ++b) bytes.push_back(static_cast<char>(w >> (8 * b)));
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return f ? "" : "cannot write " + path;
}

disk build_disk(const scenario& s, const std::string& image, const std::string& work) {
  // This error survives if no case matches, since each case replaces the whole disk.
  disk d{{}, "unknown loader"};
  switch (s.loader) {
    case loader_kind::grub_bios:
    case loader_kind::grub_bios16:
      d = grub_rescue_cd(s, image, work);
      break;
    case loader_kind::qemu_kernel:
      d = qemu_kernel(s, image, work);
      break;
    case loader_kind::stub_bios:
      d = stub_loader_disk(s, image, work);
      break;
    case loader_kind::ovmf_esp:
    case loader_kind::ovmf_shell:
    case loader_kind::ovmf_kernel:
    case loader_kind::grub_efi:
    case loader_kind::systemd_boot:
    case loader_kind::handover64:
    case loader_kind::ovmf32_systemd_boot:
    case loader_kind::ovmf32_kernel:
    case loader_kind::ovmf32_handover:
    case loader_kind::ovmf32_grub:
    case loader_kind::systemd_boot_kernel_entry:
      d = build_efi_disk(s, image, work);
      break;
  }
  // Runs last, so an earlier error is kept and the medium's own arguments come first. If it fails,
  // d still lists the helpers a UEFI build started, and the caller can hand d to stop_daemons.
  if (d.error.empty()) d.error = add_mbr_disks(s, work, d.qemu_args);
  return d;
}

}  // namespace ki::boot
