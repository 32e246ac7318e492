// The finishing tool on small objects assembled here: what it writes and what it refuses.

#include "modules/host-abi/format.h"
#include "modules/host-abi/symbols.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// A directory of this process's own: other build trees may run these tests at the same time.
std::string dir() {
  static const std::string d = [] {
    std::string p = ::testing::TempDir() + "/modfinish-test." + std::to_string(getpid());
    std::filesystem::create_directories(p);
    return p;
  }();
  return d;
}

// Runs a shell command and returns its output, with the error stream folded in so that tests can
// search the tool's messages. `status` gets the raw value from pclose, which is 0 for a command
// that exited with 0.
std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    usize n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// Assembles `source` into an object and returns its path.
std::string object(const std::string &name, const std::string &source) {
    std::string s = dir() + "/" + name + ".s", o = dir() + "/" + name + ".o";
    // The unnamed stream is closed at the end of this statement, so the assembler below sees the
    // complete file.
    std::ofstream(s) << source;
    int st;
    std::string out = run(std::string(KI_AS) + " --64 -o " + o + " " + s, &st);
    // An EXPECT, since the fatal ASSERT form cannot be used in a function that returns a value.
    // The path is returned either way, and a later step then fails as well.
    EXPECT_EQ(st, 0) << out;
    return o;
}

// gen checks for a license before it looks at reserved keys, imports or exports, so a source needs
// this line to reach those checks.
const char *licensed = "\t.section .modinfo,\"a\"\n\t.asciz \"license=GPL\"\n";

// Each call writes the same t.mod.S, so a test must use its output before calling gen again.
std::string gen(const std::string &obj, const std::string &extra, int *status) {
    return run(std::string(KI_MODFINISH) + " gen --name t --object " + obj + " --out " + dir() +
                   "/t.mod.S " + extra, status);
}

TEST(Modfinish, RefusesWhatTheHostCouldNotLoad) {
    const struct {
        const char *what, *source, *args, *message;
    } rows[] = {
        {"unknown import", "\t.text\n\t.globl f\nf:\tcall not_a_host_symbol\n", "",
         "unknown host symbol not_a_host_symbol"},
        {"export not defined", "\t.text\n\t.globl f\nf:\tret\n", "--export nosuch", "export nosuch is not defined"},
        {"export without checksum", "\t.text\n\t.globl f\nf:\tret\n", "--export f", "export f has no checksum"},
        {"reserved key", "\t.section .modinfo,\"a\"\n\t.asciz \"name=other\"\n", "",
         "may not set the module information key name"},
        {"global constructor", "\t.section .init_array,\"aw\",@init_array\n\t.quad 0\n", "",
         "modules run no global constructors"},
    };
    // Matching the message as well as the exit status shows that the tool stopped for the intended
    // reason and not at an earlier check.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string src = std::string(licensed) + row.source;
        int st;
        std::string out = gen(object("refuse", src), row.args, &st);
        EXPECT_NE(st, 0);
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
    }
    // No license line is put in front this time, and the source has no imports or exports that
    // could be refused instead.
    int st;
    std::string out = gen(object("nolicense", "\t.text\nf:\tret\n"), "", &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(out.find("no license"), std::string::npos) << out;

    // 200 bytes are more than the 64-byte ELF header, so the read succeeds and the magic test does
    // the refusing. A file shorter than the header would give "object truncated".
    std::ofstream(dir() + "/junk.o") << std::string(200, 'x');
    out = gen(dir() + "/junk.o", "", &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(out.find("not an x86-64 relocatable ELF64 object"), std::string::npos) << out;
}

TEST(Modfinish, WritesVersionsExportsAndTheRecord) {
    // The two calls out of this code are its only imports. hello_value has to be in the host
    // symbol table, or gen would refuse the export for want of a checksum.
    std::string src = std::string(licensed) +
                      "\t.text\n\t.globl init_module\ninit_module:\tcall kfree\n\tjmp __x86_return_thunk\n"
                      "\t.globl hello_value\nhello_value:\tret\n";
    int st;
    std::string out = gen(object("good", src), "--export hello_value", &st);
    ASSERT_EQ(st, 0) << out;
    std::string mod = dir() + "/t.mod.o", ko = dir() + "/t.ko";
    // A relocatable link, as for a real module: it joins the two objects and keeps the relocations
    // that are checked next.
    out = run(std::string(KI_AS) + " --64 -o " + mod + " " + dir() + "/t.mod.S && ld -r -o " + ko + " " +
                  dir() + "/good.o " + mod, &st);
    ASSERT_EQ(st, 0) << out;

    std::string rel = run("readelf -r -W " + ko, &st);
    // the record's entry points are relocated against the module's own names
    EXPECT_NE(rel.find("000000000138  0"), std::string::npos) << rel;
    EXPECT_NE(rel.find("R_X86_64_64            0000000000000000 init_module"), std::string::npos) << rel;
    std::string versions = run("readelf -x __versions -W " + ko, &st);
    char crc[16];
    // The dump shows bytes in address order and the checksum is stored low byte first, so
    // 0x12345678 would appear as 78563412.
    u32 c = kmod::abi_find("kfree")->crc;
    std::snprintf(crc, sizeof crc, "%02x%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, c >> 24);
    EXPECT_NE(versions.find(crc), std::string::npos) << versions;
    std::string secs = run("readelf -S -W " + ko, &st);
    EXPECT_NE(secs.find("__ksymtab "), std::string::npos);
    EXPECT_NE(secs.find(".gnu.linkonce.this_module PROGBITS        0000000000000000 "), std::string::npos) << secs;
    std::string info = run("readelf -p .modinfo -W " + ko, &st);
    for (const char *key : {"license=GPL", "name=t", "intree=Y", "retpoline=Y", "depends=", "srcversion="})
        EXPECT_NE(info.find(key), std::string::npos) << key;
    EXPECT_NE(info.find(std::string("vermagic=") + kmod::vermagic), std::string::npos);

    // two imports in __versions (kfree and the return thunk), 64 bytes each
    std::string sizes = run("readelf -S -W " + ko + " | grep -E ' __versions | .gnu.linkonce.this_module '", &st);
    // readelf prints sizes in hex: 2 * 64 = 128 is 0x80, and the 832-byte module record is 0x340.
    EXPECT_NE(sizes.find(" 000080 "), std::string::npos) << sizes;
    EXPECT_NE(sizes.find(" 000340 "), std::string::npos) << sizes;
}

TEST(Modfinish, AppendsSignatureTrailerAndMarker) {
    std::string in = dir() + "/image.bin", sig = dir() + "/sig.der", out = dir() + "/signed.bin";
    std::ofstream(in) << "IMAGE";
    // A tiny but well-formed DER value: a SEQUENCE of 3 bytes that holds the INTEGER 7.
    std::ofstream(sig, std::ios::binary) << std::string("\x30\x03\x02\x01\x07", 5);
    int st;
    std::string o = run(std::string(KI_MODFINISH) + " append --in " + in + " --sig " + sig + " --out " + out, &st);
    ASSERT_EQ(st, 0) << o;
    std::ifstream f(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The trailer holds 2 in its third byte, for CMS, and the block length 5 in its last. Its
    // length of 12 is given explicitly because the literal would otherwise end at its first zero
    // byte.
    std::string want = std::string("IMAGE") + std::string("\x30\x03\x02\x01\x07", 5) +
                       std::string("\0\0\2\0\0\0\0\0\0\0\0\5", 12) + "~Module signature appended~\n";
    EXPECT_EQ(bytes, want);

    // The first byte is now 'P', not 0x30, so the tool stops before it writes any output.
    std::ofstream(sig) << "PEM?";
    o = run(std::string(KI_MODFINISH) + " append --in " + in + " --sig " + sig + " --out " + out, &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(o.find("is not a DER signature block"), std::string::npos) << o;
}

} // namespace
