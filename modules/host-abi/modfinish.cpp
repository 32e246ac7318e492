// Module finishing tool.
//
//   ki_modfinish gen --name N --object linked.o --out N.mod.S [--depends LIST]
//                    [--export SYM]... [--source FILE]...
//       Writes the assembly of the parts the host needs beside the module's own code: the rest of
//       .modinfo, __versions for every undefined symbol, __ksymtab/__kcrctab for the exports and
//       the module record. Refuses a symbol the host interface does not know.
//   ki_modfinish append --in N.unsigned.ko --sig N.p7s --out N.ko
//       Appends the CMS signature block, its trailer and the marker.

#include "modules/host-abi/format.h"
#include "modules/host-abi/symbols.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &msg) {
    std::fprintf(stderr, "ki_modfinish: %s\n", msg.c_str());
    std::exit(1);
}

// Reads the whole file as raw bytes. An empty file gives an empty vector and no error, so callers
// check the content themselves.
std::vector<u8> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) die("cannot read " + path);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces an earlier file of that name. A failed open leaves the stream in its failed state, so
// the one test after the write catches that too.
void write_file(const std::string &path, const void *data, usize n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char *>(data), std::streamsize(n));
    if (!f) die("cannot write " + path);
}

// What gen needs from the linked object: the names it imports, the global names it defines and the
// raw bytes of its .modinfo.
struct object_symbols {
    std::set<std::string> undefined;
    std::set<std::string> defined_global;
    std::vector<std::string> sections;
    std::string modinfo;
};

// Copies a T out of the file image, by memcpy because file offsets need not be aligned for T. The
// test of `off` against the size comes first, so the subtraction after it cannot wrap.
template <typename T> T get(const std::vector<u8> &f, u64 off) {
    if (off > f.size() || f.size() - off < sizeof(T)) die("object truncated");
    T v;
    std::memcpy(&v, f.data() + off, sizeof(T));
    return v;
}

// Returns the string at `off` in a table that stops just before `end`. The terminator is looked
// for inside the table first, so building the string cannot run past it.
std::string cstr(const std::vector<u8> &f, u64 off, u64 end) {
    if (off >= end || end > f.size()) die("bad string offset");
    const u8 *p = f.data() + off;
    const void *z = std::memchr(p, 0, end - off);
    if (!z) die("unterminated string");
    return std::string(reinterpret_cast<const char *>(p));
}

// Walks the section table once, gathering module information and global symbols, and refuses
// objects that gen could not describe to the host. Each header, name and symbol is read through
// get or cstr, which end the run on a bad offset.
object_symbols scan_object(const std::vector<u8> &f) {
    auto eh = get<kmod::elf64_header>(f, 0);
    // The entry size has to equal our own structure, because the loop below steps through the
    // table by sizeof.
    if (std::memcmp(eh.ident, kmod::elf_magic, 4) != 0 || eh.ident[4] != kmod::elf_class64 ||
        eh.ident[5] != kmod::elf_data_lsb || eh.type != kmod::elf_type_rel ||
        eh.machine != kmod::elf_machine_x86_64 || eh.shentsize != sizeof(kmod::elf64_section))
        die("not an x86-64 relocatable ELF64 object");
    std::vector<kmod::elf64_section> sh(eh.shnum);
    for (u16 i = 0; i < eh.shnum; ++i)
        sh[i] = get<kmod::elf64_section>(f, eh.shoff + u64(i) * sizeof(kmod::elf64_section));
    // This also refuses an object with no sections: with shnum 0, any index is out of range.
    if (eh.shstrndx >= eh.shnum) die("bad section name table");
    const auto &names = sh[eh.shstrndx];
    object_symbols out;
    for (const auto &s : sh) {
        std::string n = cstr(f, names.offset + s.name, names.offset + names.size);
        out.sections.push_back(n);
        // Constructor tables are known by section type or, in the older form, by the names .ctors
        // and .dtors.
        if (s.type == kmod::sht_init_array || s.type == kmod::sht_fini_array ||
            s.type == kmod::sht_preinit_array || n == ".ctors" || n == ".dtors")
            die("section " + n + ": modules run no global constructors");
        if (n == ".modinfo" && s.type == kmod::sht_progbits) {
            if (s.offset + s.size > f.size()) die("bad .modinfo");
            out.modinfo.append(reinterpret_cast<const char *>(f.data() + s.offset), s.size);
        }
        if (s.type != kmod::sht_symtab) continue;
        if (s.link >= sh.size()) die("bad symbol string table");
        const auto &str = sh[s.link];
        // Entry 0 of an ELF symbol table is the reserved null symbol, so the walk starts at 1.
        for (u64 k = 1; k < s.size / sizeof(kmod::elf64_symbol); ++k) {
            auto sym = get<kmod::elf64_symbol>(f, s.offset + k * sizeof(kmod::elf64_symbol));
            u8 bind = kmod::sym_bind(sym.info);
            // Local symbols are neither imports nor possible exports. A static init_module is
            // therefore not found by gen and leaves the record's entry empty.
            if (bind == kmod::stb_local) continue;
            std::string name = cstr(f, str.offset + sym.name, str.offset + str.size);
            if (name.empty()) continue;
            // Weak undefined symbols land here as well, so they too need an entry in the host
            // symbol table.
            if (sym.shndx == kmod::shn_undef)
                out.undefined.insert(name);
            else if (sym.shndx == kmod::shn_common)
                die("common symbol " + name + ": build with -fno-common");
            else
                out.defined_global.insert(name);
        }
    }
    // A name that is both wanted and defined needs nothing from the host, so it gets no version
    // record.
    for (const auto &n : out.defined_global) out.undefined.erase(n);
    return out;
}

// The order of `sources` changes the result, so the build must pass them in a fixed order for a
// repeatable srcversion.
std::string hash_sources(const std::vector<std::string> &sources) {
    // 92 bits of two independent 64-bit FNV-1a hashes over the sources, in order.
    u64 a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (const auto &path : sources) {
        for (u8 c : read_file(path)) {
            a = (a ^ c) * 0x100000001b3ull;
            b = (b ^ u8(c + 0x5A)) * 0x100000001b3ull;
        }
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llX%016llX", (unsigned long long)a, (unsigned long long)b);
    // The buffer holds 32 hex digits and 23 are kept: 16 from `a` and the top 7 from `b`, 23 * 4 =
    // 92 bits. With no sources that is the two starting values, CBF29CE4842223258422232.
    return std::string(buf, 23);
}

// Makes one assembler line for a zero-terminated string. Quotes and backslashes are escaped so
// that the assembler gives them back unchanged.
std::string asciz(const std::string &s) {
    std::string out = "\t.asciz \"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"\n";
}

// Module information is a run of key=value strings, each ended by a zero byte. The key stops at
// the first '=', so "parm=a:b=c" gives "parm". Strings without '=' are skipped, which covers empty
// ones left by padding.
std::vector<std::string> modinfo_keys(const std::string &modinfo) {
    std::vector<std::string> keys;
    std::istringstream in(modinfo);
    std::string item;
    while (std::getline(in, item, '\0')) {
        auto eq = item.find('=');
        if (eq != std::string::npos) keys.push_back(item.substr(0, eq));
    }
    return keys;
}

// Checks the object and builds the whole assembly text in memory. The file is written as the last
// step, so a refusal leaves an earlier output untouched.
int gen(int argc, char **argv) {
    std::string name, object, out, depends;
    std::vector<std::string> exports, sources;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value after an option and moves `i` onto it, so the loop does not read the
        // value as another option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--name") name = next();
        else if (a == "--object") object = next();
        else if (a == "--out") out = next();
        else if (a == "--depends") depends = next();
        else if (a == "--export") exports.push_back(next());
        else if (a == "--source") sources.push_back(next());
        else die("unknown option " + a);
    }
    if (name.empty() || object.empty() || out.empty()) die("gen needs --name, --object and --out");
    // The name field is 56 bytes including its terminator, so 55 characters is the longest name
    // accepted.
    if (name.size() >= kmod::module_name_len) die("module name too long");

    object_symbols syms = scan_object(read_file(object));
    auto keys = modinfo_keys(syms.modinfo);
    if (std::find(keys.begin(), keys.end(), "license") == keys.end())
        die(name + ": no license in the module information");
    // These keys are written below by the tool itself; one from the source would appear twice in
    // the finished module.
    for (const char *own : {"vermagic", "name", "intree", "retpoline", "srcversion", "depends"})
        if (std::find(keys.begin(), keys.end(), own) != keys.end())
            die(name + ": the source may not set the module information key " + own);

    std::ostringstream s;
    s << "# Generated by ki_modfinish for module " << name << ".\n";

    // Linking joins this section with the module's own .modinfo, so the host sees one list.
    s << "\t.section .modinfo,\"a\"\n";
    s << asciz("depends=" + depends);
    s << asciz("retpoline=Y");
    s << asciz("intree=Y");
    s << asciz("name=" + name);
    s << asciz(std::string("vermagic=") + kmod::vermagic);
    s << asciz("srcversion=" + hash_sources(sources));

    // One version record per undefined symbol; __this_module is ours.
    syms.undefined.erase("__this_module");
    s << "\t.section __versions,\"a\"\n\t.balign 8\n";
    // The set is sorted, so the same imports give the same records in the same order.
    for (const auto &u : syms.undefined) {
        const kmod::abi_symbol *a = kmod::abi_find(u.c_str());
        if (!a) die(name + ": unknown host symbol " + u + " (add it to modules/host-abi/symbols/)");
        if (u.size() >= kmod::version_name_len) die("symbol name too long: " + u);
        // A record is 8 bytes of checksum and 56 of zero-padded name: "kfree" takes 5 bytes and 51
        // zeros follow. The stream goes back to decimal here because the sizes written after it
        // are decimal.
        s << "\t.quad 0x" << std::hex << a->crc << std::dec << "\n";
        s << "\t.ascii \"" << u << "\"\n\t.zero " << (kmod::version_name_len - u.size()) << "\n";
    }

    // Exports, sorted by name so that the host may search them.
    std::sort(exports.begin(), exports.end());
    // A repeated --export would define the same labels twice and the assembler would reject the
    // file.
    exports.erase(std::unique(exports.begin(), exports.end()), exports.end());
    for (const auto &e : exports) {
        if (!syms.defined_global.count(e)) die(name + ": export " + e + " is not defined");
        const kmod::abi_symbol *a = kmod::abi_find(e.c_str());
        if (!a) die(name + ": export " + e + " has no checksum (add it to modules/host-abi/symbols/)");
        s << "\t.section __ksymtab_strings,\"aMS\",@progbits,1\n";
        s << "__kstrtab_" << e << ":\n" << asciz(e);
        s << "__kstrtabns_" << e << ":\n" << asciz("");
    }
    // Each of the three words is relative to its own address, since "." moves on with every .long.
    // Together they make the 12 bytes given as the size.
    for (const auto &e : exports) {
        s << "\t.section __ksymtab,\"a\"\n\t.balign 4\n";
        s << "\t.type __ksymtab_" << e << ", @object\n\t.size __ksymtab_" << e << ", 12\n";
        s << "__ksymtab_" << e << ":\n";
        s << "\t.long " << e << " - .\n\t.long __kstrtab_" << e << " - .\n\t.long __kstrtabns_"
          << e << " - .\n";
    }
    // Checksums pair with __ksymtab entries by position, so this loop must keep the same order.
    // The lookup cannot return null here, as the first loop over the exports has already refused
    // unknown names.
    for (const auto &e : exports) {
        s << "\t.section __kcrctab,\"a\"\n\t.balign 4\n";
        s << "__crc_" << e << ":\n\t.long 0x" << std::hex << kmod::abi_find(e.c_str())->crc
          << std::dec << "\n";
    }

    // Only global definitions count. A missing function puts 0 in its slot, which the host takes
    // as no entry point.
    bool has_init = syms.defined_global.count("init_module");
    bool has_exit = syms.defined_global.count("cleanup_module");
    s << "\t.section .gnu.linkonce.this_module,\"aw\",@progbits\n\t.balign 64\n";
    s << "\t.globl __this_module\n\t.type __this_module, @object\n\t.size __this_module, "
      << kmod::module_record_size << "\n__this_module:\n";
    // The pieces must add up to the record size: 24 zeros, 56 for the name, 232 zeros, the init
    // pointer at 312, 416 zeros, the exit pointer at 736 and 88 zeros, 832 in all.
    s << "\t.zero " << kmod::module_record_name << "\n";
    s << "\t.ascii \"" << name << "\"\n\t.zero " << (kmod::module_name_len - name.size()) << "\n";
    s << "\t.zero " << (kmod::module_record_init - kmod::module_record_name - kmod::module_name_len)
      << "\n";
    s << "\t.quad " << (has_init ? "init_module" : "0") << "\n";
    s << "\t.zero " << (kmod::module_record_exit - kmod::module_record_init - 8) << "\n";
    s << "\t.quad " << (has_exit ? "cleanup_module" : "0") << "\n";
    s << "\t.zero " << (kmod::module_record_size - kmod::module_record_exit - 8) << "\n";
    s << "\t.section .note.GNU-stack,\"\",@progbits\n";

    std::string text = s.str();
    write_file(out, text.data(), text.size());
    return 0;
}

// Lays the output out as image, signature block, trailer, marker. The host reads it from the end:
// the marker shows that a signature is there, and the trailer gives the length of the block before
// it.
int append(int argc, char **argv) {
    std::string in, sig, out;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--in") in = argv[i + 1];
        else if (a == "--sig") sig = argv[i + 1];
        else if (a == "--out") out = argv[i + 1];
        else die("unknown option " + a);
    }
    if (in.empty() || sig.empty() || out.empty()) die("append needs --in, --sig and --out");
    std::vector<u8> file = read_file(in);
    std::vector<u8> block = read_file(sig);
    // A DER signature block opens with the SEQUENCE tag 0x30. PEM text begins with a dash and is
    // refused here.
    if (block.empty() || block[0] != 0x30) die(sig + " is not a DER signature block");
    kmod::signature_trailer t{};
    t.id_type = kmod::signature_id_cms;
    // The length is stored high byte first: a block of 0x612 bytes gives 00 00 06 12. The
    // trailer's other fields, apart from id_type, stay zero.
    u32 n = u32(block.size());
    t.sig_len_be[0] = u8(n >> 24);
    t.sig_len_be[1] = u8(n >> 16);
    t.sig_len_be[2] = u8(n >> 8);
    t.sig_len_be[3] = u8(n);
    file.insert(file.end(), block.begin(), block.end());
    const u8 *tp = reinterpret_cast<const u8 *>(&t);
    file.insert(file.end(), tp, tp + sizeof t);
    file.insert(file.end(), kmod::signature_marker, kmod::signature_marker + kmod::signature_marker_len);
    write_file(out, file.data(), file.size());
    return 0;
}

} // namespace

// A bad command line returns 2, while a refusal inside either command exits with 1 through die.
int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "gen") == 0) return gen(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "append") == 0) return append(argc, argv);
    std::fprintf(stderr, "usage: ki_modfinish gen|append ...\n");
    return 2;
}
