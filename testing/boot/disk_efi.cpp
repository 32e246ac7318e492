// Media and firmware for the UEFI scenarios: OVMF x64 or IA32 on q35, its code read-only as
// pflash unit 0 and a fresh copy of its variable store as unit 1; system partitions are FAT
// images written with mkfs.fat and mtools.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "testing/boot/disk.h"
#include "testing/boot/process.h"
#include "testing/probe-kernel/probe_table.h"

namespace ki::boot {
namespace fs = std::filesystem;

namespace {

constexpr const char* ovmf_code = KI_OVMF_CODE;
constexpr const char* ovmf_vars = KI_OVMF_VARS;
constexpr const char* systemd_boot_efi = KI_SYSTEMD_BOOT_EFI;
constexpr const char* ovmf32_code = KI_OVMF32_CODE;
constexpr const char* ovmf32_vars = KI_OVMF32_VARS;
constexpr const char* systemd_boot_ia32_efi = KI_SYSTEMD_BOOT_IA32_EFI;
constexpr const char* kernel_entry_key = KI_SYSTEMD_BOOT_KERNEL_KEY;
constexpr const char* handover_loader64 = KI_HANDOVER_LOADER64;
constexpr const char* handover_loader32 = KI_HANDOVER_LOADER32;
constexpr const char* ovmf_secure_code = KI_OVMF_SECURE_CODE;
constexpr const char* ovmf_secure_vars = KI_OVMF_SECURE_VARS;
constexpr const char* test_key = KI_OVMF_TEST_KEY;
constexpr const char* test_cert = KI_OVMF_TEST_CERT;
// The passphrase of the test key, as the firmware package documents it.
constexpr const char* test_key_passphrase = "snakeoil";

// The packed kernel starts 0x2CC bytes into the protected-mode part at file offset 0x5000.
constexpr std::streamoff packed_kernel_file_offset = 0x5000 + 0x2CC;

struct fat_file {
  std::string path;     // inside the partition, "/"-separated
  std::string source;   // a host file to copy, or
  std::string content;  // text to write when source is empty
};

std::string run_tool(const std::vector<std::string>& argv, const fs::path& log) {
  const auto r = run_program(argv, log.string(), 60);
  if (!r.started || r.timed_out || r.exit_code != 0)
    return argv[0] + " failed (" + describe(r) + "), see " + log.string();
  return "";
}

std::string make_fat(const fs::path& img, const std::vector<fat_file>& files, const fs::path& work) {
  std::error_code ec;
  fs::remove(img, ec);
  // 48 MiB, or room for large files and the file system's own tables.
  std::uintmax_t bytes = 0;
  for (const auto& file : files)
    bytes += file.source.empty() ? file.content.size() : fs::file_size(file.source, ec);
  const std::uintmax_t image_bytes = std::max<std::uintmax_t>(48u << 20, bytes + (32u << 20));
  {
    std::ofstream f(img, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(image_bytes) - 1);
    f.put('\0');
    if (!f) return "cannot write " + img.string();
  }
  const fs::path log = work / "fat.log";
  if (auto e = run_tool({"mkfs.fat", "-F", "32", img.string()}, log); !e.empty()) return e;
  for (const auto& file : files) {
    // Each directory on the way, then the file.
    std::string dir;
    for (size_t p = file.path.find('/', 1); p != std::string::npos; p = file.path.find('/', p + 1)) {
      dir = file.path.substr(0, p);
      run_program({"mmd", "-D", "s", "-i", img.string(), "::" + dir}, log.string(), 30);
    }
    std::string source = file.source;
    if (source.empty()) {
      source = (work / "fat-file.tmp").string();
      std::ofstream(source, std::ios::binary) << file.content;
    }
    if (auto e = run_tool({"mcopy", "-o", "-i", img.string(), source, "::" + file.path}, log);
        !e.empty())
      return e;
  }
  return "";
}

// A copy of the image whose packed kernel has lost its magic: the image is otherwise valid, and
// the unpacker's first check fails.
std::string corrupt_copy(const std::string& image, const fs::path& out) {
  std::error_code ec;
  fs::copy_file(image, out, fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy " + image + ": " + ec.message();
  std::fstream f(out, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(packed_kernel_file_offset);
  f.write("\0\0\0\0", 4);
  return f ? "" : "cannot corrupt " + out.string();
}

// The image signed with the firmware's enrolled test key; the key is unlocked into the work
// directory for sbsign, which would otherwise ask for the passphrase.
std::string signed_copy(const std::string& image, const fs::path& work, const fs::path& out) {
  const fs::path key = work / "test-key.pem";
  if (auto e = run_tool({"openssl", "pkey", "-in", test_key, "-passin",
                         std::string("pass:") + test_key_passphrase, "-out", key.string()},
                        work / "sign.log");
      !e.empty())
    return e;
  return run_tool({"sbsign", "--key", key.string(), "--cert", test_cert, "--output", out.string(),
                   image},
                  work / "sign.log");
}

// swtpm as a TPM 2.0 on a socket of the work directory. As a daemon it leaves the working
// directory, so every path it gets is absolute.
std::string start_tpm(const fs::path& work, disk& d) {
  const fs::path dir = fs::absolute(work / "tpm");
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  const fs::path sock = socket_path(dir.string(), "swtpm.sock"), pid = dir / "swtpm.pid";
  d.sockets.push_back(sock.string());
  if (auto e = run_tool({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir.string(), "--ctrl",
                         "type=unixio,path=" + sock.string(), "--pid", "file=" + pid.string(),
                         "--log", "file=" + (dir / "swtpm.log").string(), "--daemon", "--terminate"},
                        work / "swtpm-start.log");
      !e.empty())
    return e;
  d.daemon_pid_files.push_back(pid.string());
  for (int i = 0; i < 100 && !fs::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.qemu_args.insert(d.qemu_args.end(), {"-chardev", "socket,id=chrtpm,path=" + sock.string(),
                                         "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device",
                                         "tpm-crb,tpmdev=tpm0"});
  return "";
}

bool firmware32(loader_kind k) {
  return k == loader_kind::ovmf32_systemd_boot || k == loader_kind::ovmf32_kernel ||
         k == loader_kind::ovmf32_handover || k == loader_kind::ovmf32_grub;
}

struct initrd_media {
  std::vector<std::string> parts;  // one host file per initrd_file
  std::string all;                 // all of them laid end to end
  std::string error;
};

// Writes the initrd files as consecutive pieces of the check sequence, their concatenation,
// and what the probe kernel must report when it is handed that: its digest, as sha256sum
// computes it, its size and the check.
initrd_media write_initrd_files(const scenario& s, const fs::path& work, disk& d) {
  initrd_media m;
  if (s.efi.initrd_files.empty()) return m;
  probe::table_words words;
  u64 word = 0;
  unsigned long long at = 0;  // bytes of the sequence written so far
  m.all = (work / "initrd-all.bin").string();
  std::ofstream all(m.all, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < s.efi.initrd_files.size(); ++i) {
    m.parts.push_back((work / ("initrd-" + std::to_string(i) + ".bin")).string());
    std::ofstream part(m.parts.back(), std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (unsigned long long n = 0; n < s.efi.initrd_files[i].bytes; ++n, ++at) {
      if (at % 8 == 0) word = words.next();
      chunk += static_cast<char>(word >> (8 * (at % 8)));
      if (chunk.size() == (1u << 20)) part << chunk, all << chunk, chunk.clear();
    }
    part << chunk;
    all << chunk;
    if (!part) return {{}, {}, "cannot write " + m.parts.back()};
  }
  all.close();
  if (!all) return {{}, {}, "cannot write " + m.all};
  if (!s.efi.initrd_handed) return m;

  const fs::path log = work / "sha256.log";
  if (auto e = run_tool({"sha256sum", "-b", m.all}, log); !e.empty()) return {{}, {}, e};
  std::ifstream sums(log);
  std::string digest;
  sums >> digest;
  if (digest.size() != 64) return {{}, {}, "no digest in " + log.string()};
  char size[32];
  std::snprintf(size, sizeof size, "0x%llx", at);
  d.expected = {equals("initrd_sha256", digest), equals("initrd_size", size),
                equals("initrd_check", "ok"), equals("initrd_table_matches", "yes")};
  if (s.efi.initrd_measured_event >= 0)
    d.expected.push_back(
        equals("tpm_pcr9_" + std::to_string(s.efi.initrd_measured_event) + "_sha256", digest));
  return m;
}

void add_disk(disk& d, const fs::path& img, int index) {
  const std::string id = "esp" + std::to_string(index);
  d.qemu_args.insert(d.qemu_args.end(),
                     {"-drive", "if=none,format=raw,id=" + id + ",file=" + img.string(), "-device",
                      "virtio-blk-pci,drive=" + id + ",bootindex=" + std::to_string(index)});
}

std::string grub_efi_cd(const scenario& s, const std::string& image, const fs::path& work,
                        disk& d) {
  const fs::path root = work / "iso-root";
  const fs::path iso = work / "disk.iso";
  std::error_code ec;
  fs::create_directories(root / "boot" / "grub", ec);
  if (ec) return "cannot create " + root.string() + ": " + ec.message();
  fs::copy_file(image, root / "boot" / "kernel-image", fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy " + image + ": " + ec.message();
  std::ofstream(root / "boot" / "grub" / "grub.cfg")
      << grub_config("/boot/kernel-image", s.cmdline, KI_GRUB_EFI_LOAD_COMMAND);
  if (auto e = run_tool({"grub-mkrescue", "--locales=", "--fonts=", "--themes=", "-o",
                         iso.string(), root.string()},
                        work / "grub-mkrescue.log");
      !e.empty())
    return e;
  d.qemu_args.insert(d.qemu_args.end(), {"-drive", "if=none,format=raw,media=cdrom,id=cd,file=" +
                                                       iso.string(),
                                         "-device", "ide-cd,drive=cd,bootindex=1"});
  return "";
}

}  // namespace

disk build_efi_disk(const scenario& s, const std::string& image, const std::string& work_dir) {
  const fs::path work(work_dir);
  disk d;
  d.machine = {"-machine", "q35"};
  const fs::path vars = work / "vars.fd";
  const char* code = ovmf_code;
  const char* vars_template = ovmf_vars;
  if (s.efi.secure_boot) {
    // The Secure Boot build keeps its variables in SMM and needs the flash marked secure.
    code = ovmf_secure_code;
    vars_template = ovmf_secure_vars;
    d.machine = {"-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"};
  }
  if (firmware32(s.loader)) {
    // The IA32 firmware comes only as its Secure Boot build (no keys enrolled in its store).
    code = ovmf32_code;
    vars_template = ovmf32_vars;
    d.machine = {"-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"};
  }
  std::error_code ec;
  fs::copy_file(vars_template, vars, fs::copy_options::overwrite_existing, ec);
  if (ec) return {{}, std::string("cannot copy the OVMF variable store ") + vars_template};
  d.qemu_args = {"-drive", std::string("if=pflash,format=raw,unit=0,readonly=on,file=") + code,
                 "-drive", "if=pflash,format=raw,unit=1,file=" + vars.string()};

  std::string booted = image;
  if (s.efi.corrupt_packed_kernel) {
    booted = (work / "corrupt-image").string();
    if (auto e = corrupt_copy(image, booted); !e.empty()) return {{}, e};
  }
  if (s.efi.sign_image) {
    const std::string out = (work / "signed-image").string();
    if (auto e = signed_copy(booted, work, out); !e.empty()) return {{}, e};
    booted = out;
  }
  if (s.efi.tpm) {
    if (auto e = start_tpm(work, d); !e.empty()) {
      stop_daemons(d);
      return {{}, e};
    }
  }

  // The scenario's initrd files, on the system partition of any loader that has one.
  const initrd_media media = write_initrd_files(s, work, d);
  if (!media.error.empty()) {
    stop_daemons(d);
    return {{}, media.error};
  }
  std::vector<fat_file> initrd_files;
  for (size_t i = 0; i < media.parts.size(); ++i)
    initrd_files.push_back({s.efi.initrd_files[i].path, media.parts[i], ""});
  auto on_esp = [&](std::vector<fat_file> files) {
    files.insert(files.end(), initrd_files.begin(), initrd_files.end());
    return files;
  };

  std::string e;
  const fs::path esp = work / "esp.img";
  const std::string initrd = (work / "initrd.bin").string();
  // Our handover loader reads the initrd from the system partition.
  auto with_initrd = [&](std::vector<fat_file> files) {
    if (s.initrd_bytes && e.empty()) {
      e = write_check_initrd(initrd, s.initrd_bytes);
      files.push_back({"/initrd.img", initrd, ""});
    }
    return files;
  };
  // A kernel entry (the loader's key for a kernel image, from the build) names each initrd file
  // in an initrd line; an efi entry starts the image as a plain EFI program. systemd-boot IA32
  // tries an x64 image's .compat entry only for a kernel entry: an efi entry fails with the
  // firmware's Unsupported.
  auto systemd_boot_entry = [&](const char* boot_path, const char* program, const char* kind) {
    std::string entry = "title probe\n" + std::string(kind) + " /kernel-image.efi\n";
    if (std::string(kind) == kernel_entry_key)
      for (const auto& f : s.efi.initrd_files) entry += "initrd " + f.path + "\n";
    entry += "options " + s.cmdline + "\n";
    e = make_fat(esp,
                 on_esp({{boot_path, program, ""},
                         {"/loader/loader.conf", "", "default probe.conf\ntimeout 0\n"},
                         {"/loader/entries/probe.conf", "", entry},
                         {"/kernel-image.efi", booted, ""}}),
                 work);
    add_disk(d, esp, 1);
  };
  auto handover_loader = [&](const char* boot_path, const char* program) {
    const auto files = with_initrd(
        {{boot_path, program, ""}, {"/ki.img", booted, ""}, {"/cmdline.txt", "", s.cmdline}});
    if (e.empty()) e = make_fat(esp, files, work);
    add_disk(d, esp, 1);
  };
  switch (s.loader) {
    case loader_kind::ovmf_esp:
      e = make_fat(esp, on_esp({{"/EFI/BOOT/BOOTX64.EFI", booted, ""}}), work);
      add_disk(d, esp, 1);
      break;
    case loader_kind::ovmf_shell:
      // No BOOTX64.EFI: the firmware falls through to its shell, which runs startup.nsh.
      e = make_fat(esp,
                   on_esp({{"/kernel-image.efi", booted, ""},
                           {"/startup.nsh", "", "fs0:\r\n\\kernel-image.efi " + s.cmdline + "\r\n"}}),
                   work);
      add_disk(d, esp, 1);
      break;
    case loader_kind::ovmf_kernel:
    case loader_kind::ovmf32_kernel:
      d.qemu_args.insert(d.qemu_args.end(), {"-kernel", booted, "-append", s.cmdline});
      if (s.initrd_bytes) {
        // OVMF offers it through LoadFile2 on the initrd media device path.
        e = write_check_initrd(initrd, s.initrd_bytes);
        d.qemu_args.insert(d.qemu_args.end(), {"-initrd", initrd});
      }
      if (!media.all.empty()) d.qemu_args.insert(d.qemu_args.end(), {"-initrd", media.all});
      break;
    case loader_kind::grub_efi:
    case loader_kind::ovmf32_grub:
      e = grub_efi_cd(s, booted, work, d);
      break;
    case loader_kind::systemd_boot:
      systemd_boot_entry("/EFI/BOOT/BOOTX64.EFI", systemd_boot_efi, "efi");
      break;
    case loader_kind::systemd_boot_kernel_entry:
      systemd_boot_entry("/EFI/BOOT/BOOTX64.EFI", systemd_boot_efi, kernel_entry_key);
      break;
    case loader_kind::ovmf32_systemd_boot:
      systemd_boot_entry("/EFI/BOOT/BOOTIA32.EFI", systemd_boot_ia32_efi, kernel_entry_key);
      break;
    case loader_kind::handover64:
      handover_loader("/EFI/BOOT/BOOTX64.EFI", handover_loader64);
      break;
    case loader_kind::ovmf32_handover:
      handover_loader("/EFI/BOOT/BOOTIA32.EFI", handover_loader32);
      break;
    default:
      e = "not a UEFI loader";
  }
  if (e.empty() && s.efi.fallback_disk) {
    const fs::path next = work / "esp-next.img";
    e = make_fat(next, {{"/EFI/BOOT/BOOTX64.EFI", image, ""}}, work);
    add_disk(d, next, 2);
  }
  d.error = e;
  if (!e.empty()) stop_daemons(d);
  return d;
}

void stop_daemons(const disk& d) {
  for (const auto& file : d.daemon_pid_files) {
    std::ifstream f(file);
    long pid = 0;
    if (f >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  std::error_code ec;
  for (const auto& s : d.sockets) fs::remove(s, ec);
}

}  // namespace ki::boot
