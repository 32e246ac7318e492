// Checking, binding, relocating and entering a module file.

#include "testing/modhost/internal.h"

#include "modules/host-abi/format.h"
#include "modules/host-abi/symbols.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mman.h>

namespace modhost {

namespace {

// Thrown by refuse() and caught in loader::run() and load(), which copy the text into
// load_result::error. It does not derive from std::exception, so a handler for that type would not
// stop it.
struct refusal {
    std::string text;
};

[[noreturn]] void refuse(const std::string &text) { throw refusal{text}; }

// A view that borrows the file's bytes: data must outlive it. names runs parallel to sh, so one
// index serves both.
struct elf_view {
    const u8 *data;
    usize size;
    kmod::elf64_header eh;
    std::vector<kmod::elf64_section> sh;
    std::vector<std::string> names;

    template <typename T> T at(u64 off) const {
        // The first test keeps size - off from wrapping, so an offset near 2^64 is refused as
        // well. The value is copied out because a file offset need not be aligned for T.
        if (off > size || size - off < sizeof(T)) refuse("malformed ELF: read past the end of the file");
        T v;
        std::memcpy(&v, data + off, sizeof(T));
        return v;
    }
    std::string str(u32 table, u64 off) const {
        if (table >= sh.size()) refuse("malformed ELF: bad string table index");
        const auto &t = sh[table];
        // The type test also ensures that the table has bytes in the file: parse_elf() checks the
        // file range of such a section, but not that of a nobits or null one.
        if (t.type != kmod::sht_strtab) refuse("malformed ELF: string table of the wrong type");
        if (off >= t.size) refuse("malformed ELF: string offset outside its table");
        const u8 *p = data + t.offset + off;
        // The search stops at the table's end: with a size of 10 and an offset of 7 the terminator
        // must be among the last 3 bytes.
        if (!std::memchr(p, 0, t.size - off)) refuse("malformed ELF: unterminated string");
        return std::string(reinterpret_cast<const char *>(p));
    }
    // Gives the index of the first section with this name, or -1, which callers must test before
    // indexing sh.
    int find(const std::string &name) const {
        for (usize i = 0; i < names.size(); ++i)
            if (names[i] == name) return int(i);
        return -1;
    }
};

elf_view parse_elf(const u8 *data, usize size) {
    elf_view v{data, size, {}, {}, {}};
    v.eh = v.at<kmod::elf64_header>(0);
    const auto &eh = v.eh;
    if (std::memcmp(eh.ident, kmod::elf_magic, 4) != 0) refuse("not an ELF file");
    if (eh.ident[4] != kmod::elf_class64 || eh.ident[5] != kmod::elf_data_lsb ||
        eh.type != kmod::elf_type_rel || eh.machine != kmod::elf_machine_x86_64)
        refuse("not an x86-64 relocatable ELF64 object");
    if (eh.shentsize != sizeof(kmod::elf64_section) || eh.shnum == 0 || eh.shstrndx >= eh.shnum)
        refuse("malformed ELF: bad section header table");
    // Divides the room left instead of multiplying the count, so nothing can overflow. With 100
    // bytes behind shoff and 64-byte headers, 100 / 64 allows one header.
    if (eh.shoff > size || (size - eh.shoff) / sizeof(kmod::elf64_section) < eh.shnum)
        refuse("malformed ELF: section headers outside the file");
    for (u16 i = 0; i < eh.shnum; ++i) {
        auto s = v.at<kmod::elf64_section>(eh.shoff + u64(i) * sizeof(kmod::elf64_section));
        // A nobits section occupies no file bytes, so its size says nothing about the file;
        // place() bounds it against the image limit instead.
        if (s.type != kmod::sht_nobits && s.type != kmod::sht_null &&
            (s.offset > size || s.size > size - s.offset))
            refuse("malformed ELF: section " + std::to_string(i) + " outside the file");
        // Zero and powers of two pass: 16 & 15 is 0, while 24 & 23 is 16 and is refused. Nothing
        // above a page is accepted, since place() aligns offsets within an image whose groups are
        // only page-aligned.
        if (s.addralign > 4096 || (s.addralign & (s.addralign - 1)))
            refuse("malformed ELF: bad section alignment");
        v.sh.push_back(s);
    }
    // Names need a second pass, because str() looks up the name table in v.sh, which must be
    // filled first.
    for (const auto &s : v.sh) v.names.push_back(v.str(eh.shstrndx, s.name));
    return v;
}

std::vector<u8> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) refuse("cannot read " + path);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Returns the length of the ELF image in front of the signature.
usize check_signature(const std::vector<u8> &file, const std::string &cert) {
    // The file is read from its end: the marker comes last, the fixed-size trailer before it, the
    // CMS block before that, and the ELF image in front.
    const usize marker = kmod::signature_marker_len;
    if (file.size() < marker ||
        std::memcmp(file.data() + file.size() - marker, kmod::signature_marker, marker) != 0)
        refuse("module signature missing: no \"~Module signature appended~\" marker");
    if (file.size() < marker + sizeof(kmod::signature_trailer))
        refuse("module signature truncated: no room for the signature trailer");
    kmod::signature_trailer t;
    std::memcpy(&t, file.data() + file.size() - marker - sizeof t, sizeof t);
    if (t.id_type != kmod::signature_id_cms || t.algo || t.hash || t.signer_len || t.key_id_len ||
        t.pad[0] || t.pad[1] || t.pad[2])
        refuse("module signature trailer malformed: not a CMS signature");
    // The length is stored with its highest byte first: the bytes 00 00 02 9A give 2 * 256 + 154 =
    // 666.
    u64 sig_len = (u64(t.sig_len_be[0]) << 24) | (u32(t.sig_len_be[1]) << 16) |
                  (u32(t.sig_len_be[2]) << 8) | t.sig_len_be[3];
    usize rest = file.size() - marker - sizeof t;
    // Must come before the subtraction below, which would wrap for a length greater than what is
    // left of the file.
    if (sig_len == 0 || sig_len > rest) refuse("module signature truncated: block longer than the file");
    usize content = rest - sig_len;
    std::string err;
    if (!verify_cms(file.data(), content, file.data() + content, sig_len, cert, &err))
        refuse("module signature does not verify: " + err);
    // Only the bytes the signature covers are handed on, so the ELF parser never sees the
    // signature block or its trailer.
    return content;
}

// Splits the section into its NUL-separated key=value strings. A multimap keeps every entry of a
// key that occurs more than once.
std::multimap<std::string, std::string> parse_modinfo(const elf_view &v) {
    int i = v.find(".modinfo");
    if (i < 0) refuse("no .modinfo section");
    const auto &s = v.sh[i];
    if (s.type != kmod::sht_progbits) refuse("malformed .modinfo section");
    std::multimap<std::string, std::string> out;
    std::string all(reinterpret_cast<const char *>(v.data + s.offset), s.size);
    std::istringstream in(all);
    std::string item;
    while (std::getline(in, item, '\0')) {
        // Runs of NUL bytes used as padding between strings yield empty items, which are not
        // errors.
        if (item.empty()) continue;
        // The first equals sign separates key from value, so "parm=a=b" becomes "parm" with the
        // value "a=b".
        auto eq = item.find('=');
        if (eq == std::string::npos) refuse("malformed module information entry \"" + item + "\"");
        out.emplace(item.substr(0, eq), item.substr(eq + 1));
    }
    return out;
}

// For keys a module must have. If a key is repeated, find() may return any of its entries.
std::string one(const std::multimap<std::string, std::string> &info, const std::string &key) {
    auto it = info.find(key);
    if (it == info.end()) refuse("module information has no \"" + key + "\"");
    return it->second;
}

struct arg {
    std::string name, value;
};

// Splits on whitespace and knows no quoting. "a=1 b=" gives a with "1" and b with an empty value,
// which parse_int() later refuses; "=1" is refused here.
std::vector<arg> parse_args(const std::string &args) {
    std::vector<arg> out;
    std::istringstream in(args);
    std::string w;
    while (in >> w) {
        auto eq = w.find('=');
        if (eq == std::string::npos || eq == 0) refuse("malformed load argument \"" + w + "\"");
        out.push_back({w.substr(0, eq), w.substr(eq + 1)});
    }
    return out;
}

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. The whole string
// must be used up, and out is written only on success.
bool parse_int(const std::string &s, int *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtol reports overflow through errno but never clears it, so an old error would otherwise
    // reject a good number.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (*end || errno || v < INT32_MIN || v > INT32_MAX) return false;
    *out = int(v);
    return true;
}

} // namespace

// One load, as a host runs it: each step checks what it reads and hands the next step its
// result; a refusal anywhere unmaps what was placed, and nothing of the module has run by then.
struct loader {
    // With verify false the whole file is taken as the ELF image. With enter false the load stops
    // after protect(), and an empty error then means that every step accepted the file.
    static load_result run(const std::vector<u8> &file, const std::string &args, const std::string &cert,
                           bool verify = true, bool enter = true);

private:
    // The image's sections by the access a host gives them once relocated; each group starts on
    // its own page so that it can be protected on its own.
    enum group_kind { text_group, rodata_group, data_group, group_count };
    // Offsets in the image. start is page-aligned; end is where the last section stops, and
    // protect() rounds it up.
    struct group {
        usize start = 0, end = 0;
    };
    // Cannot be mistaken for a real offset, because place() keeps the image within 256 MiB.
    static constexpr u64 not_placed = ~0ull;

    // Owns the low-memory image until enter() clears base. Copying is deleted because two owners
    // would unmap the same range twice.
    struct mapping {
        u8 *base = nullptr;
        usize size = 0;
        mapping() = default;
        mapping(const mapping &) = delete;
        mapping &operator=(const mapping &) = delete;
        ~mapping() {
            if (base) low_unmap(base, size);
        }
    };

    void parse(const std::vector<u8> &file, const std::string &cert, bool verify);
    void place();
    void bind();
    void relocate();
    void set_parameters(const std::string &args);
    void protect();
    load_result enter();

    // Valid only for a section whose offset is not not_placed; callers test that first.
    u8 *placed(usize section) const { return image.base + offsets[section]; }
    bool in_section(u64 a, u64 len, bool text_only) const;
    const char *c_string(u64 a) const;

    std::unique_ptr<module> m{new module()};
    elf_view v{};
    std::vector<u64> offsets;          // per section: offset in the image, or not_placed
    group groups[group_count];
    mapping image;
    int symtab = -1;
    std::vector<u64> symval;           // per symbol: its address as bound
    std::vector<bool> high;            // per symbol: an address a host keeps at the top of memory
    u8 *record = nullptr;
    u64 init_addr = 0, exit_addr = 0;
};

load_result loader::run(const std::vector<u8> &file, const std::string &args, const std::string &cert,
                        bool verify, bool enter) {
    loader l;
    try {
        // The steps depend on this order: bind() needs the placed addresses, relocate() the symbol
        // values, set_parameters() the relocated record, and protect() must follow the last write
        // the loader makes to the image.
        l.parse(file, cert.empty() ? default_cert() : cert, verify);
        l.place();
        l.bind();
        l.relocate();
        l.set_parameters(args);
        l.protect();
        // Here enter is the parameter, which hides the member function; the call below reaches the
        // function through the object. Returning now destroys the loader, and its mapping with it.
        if (!enter) return {};
        return l.enter();
    } catch (const refusal &e) {
        load_result r;
        r.error = e.text;
        return r;
    }
}

// Matches the name itself or the name followed by a dot, so ".init_array.5" counts and
// ".init_arrayx" does not. The type catches such a section under another name.
static bool constructor_section(const std::string &name, u32 type) {
    auto named = [&](const std::string &base) { return name == base || name.rfind(base + ".", 0) == 0; };
    return named(".init_array") || named(".ctors") || type == kmod::sht_init_array ||
           type == kmod::sht_preinit_array;
}

// The signature, the ELF structure, the module information and the record, before anything is
// placed.
void loader::parse(const std::vector<u8> &file, const std::string &cert, bool verify) {
    usize elf_len = verify ? check_signature(file, cert) : file.size();
    v = parse_elf(file.data(), elf_len);
    // A host without constructor support would load the module and never run them.
    for (usize i = 0; i < v.sh.size(); ++i)
        if (constructor_section(v.names[i], v.sh[i].type))
            refuse("module has constructors (section " + v.names[i] + "); this host runs none");

    m->modinfo_ = parse_modinfo(v);
    std::string name = one(m->modinfo_, "name");
    std::string magic = one(m->modinfo_, "vermagic");
    if (magic != kmod::vermagic) refuse("version magic '" + magic + "' should be '" + kmod::vermagic + "'");
    // Only the presence of a license entry is required; its value is not looked at.
    one(m->modinfo_, "license");
    int rec = v.find(".gnu.linkonce.this_module");
    if (rec < 0) refuse("no module record (.gnu.linkonce.this_module)");
    // A progbits section has had its file range checked, so the name can be read from the file
    // below. The alloc flag makes place() load it, and set_parameters() relies on finding it
    // there.
    if (v.sh[rec].size != kmod::module_record_size || v.sh[rec].type != kmod::sht_progbits ||
        !(v.sh[rec].flags & kmod::shf_alloc))
        refuse("module record has size " + std::to_string(v.sh[rec].size) + ", not 832");
    const char *rec_name = reinterpret_cast<const char *>(v.data + v.sh[rec].offset + kmod::module_record_name);
    if (!std::memchr(rec_name, 0, kmod::module_name_len)) refuse("module record name unterminated");
    if (name != rec_name)
        refuse("module record name '" + std::string(rec_name) + "' disagrees with the module information name '" +
               name + "'");
    m->name_ = name;
}

// The allocated sections in one low-memory image: text, read-only data, then writable data.
void loader::place() {
    constexpr usize image_limit = 256u << 20, page = 4096;
    offsets.assign(v.sh.size(), not_placed);
    usize total = 0;
    for (int g = 0; g < group_count; ++g) {
        // Rounds up to the next page: 5000 becomes 8192, and a multiple of 4096 stays as it is.
        total = (total + page - 1) & ~(page - 1);
        groups[g].start = total;
        for (usize i = 0; i < v.sh.size(); ++i) {
            const auto &s = v.sh[i];
            if (!(s.flags & kmod::shf_alloc)) continue;
            // parse_elf() does not check the file range of a null section, so copying one below
            // could read past the file.
            if (s.type == kmod::sht_null) refuse("malformed ELF: allocated section " + std::to_string(i) + " has no type");
            bool exec = s.flags & kmod::shf_execinstr, write = s.flags & kmod::shf_write;
            // Each group gets a single protection in protect(), and none of the three is both
            // writable and executable.
            if (exec && write) refuse("section " + v.names[i] + " is both writable and executable");
            if ((exec ? text_group : write ? data_group : rodata_group) != g) continue;
            // An alignment of 0 means no constraint, and the mask below needs at least 1. With 16,
            // a total of 0x1235 moves up to 0x1240.
            usize a = s.addralign ? s.addralign : 1;
            total = (total + a - 1) & ~(a - 1);
            // Compared before adding: a size near 2^64 would wrap the sum below the limit.
            if (total > image_limit || s.size > image_limit - total) refuse("module image too large");
            offsets[i] = total;
            total += s.size;
        }
        groups[g].end = total;
    }
    // At least one page is mapped, even for a file with no allocated sections, since a mapping of
    // length zero is not possible.
    image.size = std::max((total + page - 1) & ~(page - 1), page);
    image.base = static_cast<u8 *>(low_map(image.size));
    for (usize i = 0; i < v.sh.size(); ++i) {
        if (offsets[i] == not_placed) continue;
        const auto &s = v.sh[i];
        if (s.type != kmod::sht_nobits) std::memcpy(placed(i), v.data + s.offset, s.size);
        m->sections_[v.names[i]] = {placed(i), usize(s.size)};
    }
}

// Every symbol's address: imports bound to the host's stand-ins by name and checksum, the
// module's own inside its placed sections.
void loader::bind() {
    for (usize i = 0; i < v.sh.size(); ++i)
        if (v.sh[i].type == kmod::sht_symtab) symtab = int(i);
    if (symtab < 0) refuse("no symbol table");
    std::map<std::string, u32> versions;
    // Looked up among the placed sections, so version records count only if their section is
    // allocated. Without any, the map stays empty and the first named import is refused.
    if (auto it = m->sections_.find("__versions"); it != m->sections_.end()) {
        if (it->second.size % kmod::version_record_size) refuse("__versions has a partial record");
        for (usize off = 0; off < it->second.size; off += kmod::version_record_size) {
            const u8 *p = it->second.addr + off;
            u64 crc;
            std::memcpy(&crc, p, 8);
            const char *n = reinterpret_cast<const char *>(p + 8);
            if (!std::memchr(n, 0, kmod::version_name_len)) refuse("__versions name unterminated");
            versions[n] = u32(crc);
        }
    }
    const auto &st = v.sh[symtab];
    usize nsym = st.size / sizeof(kmod::elf64_symbol);
    symval.assign(nsym, 0);
    high.assign(nsym, false);
    // Entry 0 is the reserved null symbol. Its value stays 0, which is what a relocation without a
    // symbol adds.
    for (usize k = 1; k < nsym; ++k) {
        auto sym = v.at<kmod::elf64_symbol>(st.offset + k * sizeof(kmod::elf64_symbol));
        std::string sname = sym.name ? v.str(st.link, sym.name) : "";
        if (sym.shndx == kmod::shn_undef) {
            if (sname.empty()) continue;
            auto ver = versions.find(sname);
            if (ver == versions.end()) refuse("no version record for symbol " + sname);
            const kmod::abi_symbol *abi = kmod::abi_find(sname.c_str());
            void *addr = abi ? standin_address(sname) : nullptr;
            // This also covers a null abi, since addr is then null, so the checksum test below can
            // dereference abi.
            if (!addr) refuse("unknown symbol " + sname);
            if (ver->second != abi->crc) {
                char buf[96];
                std::snprintf(buf, sizeof buf, " (module 0x%08x, host 0x%08x)", ver->second, abi->crc);
                refuse("disagrees about version of symbol " + sname + buf);
            }
            symval[k] = reinterpret_cast<u64>(addr);
            high[k] = true;
        } else if (sym.shndx == kmod::shn_abs) {
            // An absolute symbol is a plain number, not a place in the image; high stays false, so
            // the R_X86_64_32 case may use it.
            symval[k] = sym.value;
        } else if (sym.shndx == kmod::shn_common || sym.shndx >= v.sh.size()) {
            refuse("symbol " + sname + " in an unsupported section");
        } else if (offsets[sym.shndx] != not_placed) {
            // A value equal to the size is allowed: it marks the end of the section.
            if (sym.value > v.sh[sym.shndx].size) refuse("symbol " + sname + " lies outside its section");
            u8 *at = placed(sym.shndx) + sym.value;
            symval[k] = reinterpret_cast<u64>(at);
            high[k] = true;
            // Only named symbols that stand for something in the module become visible through
            // module::symbol(); section and file symbols do not.
            if (!sname.empty() && kmod::sym_type(sym.info) != kmod::stt_section &&
                kmod::sym_type(sym.info) != kmod::stt_file)
                m->symbols_[sname] = at;
        }
        // a symbol of a section that is not loaded stays 0
    }
}

// The relocations of the placed sections, each checked as a host whose modules and own symbols
// live in the top 2 GiB of the address space would check it.
void loader::relocate() {
    const usize nsym = symval.size();
    for (usize i = 0; i < v.sh.size(); ++i) {
        const auto &rs = v.sh[i];
        if (rs.type == kmod::sht_rel) refuse("unsupported relocation section type REL in " + v.names[i]);
        if (rs.type != kmod::sht_rela) continue;
        if (rs.info >= v.sh.size()) refuse("relocation section " + v.names[i] + " has a bad target");
        // Relocations for sections that were not loaded, such as debug information, have nowhere
        // to go and are skipped before their symbol table is checked.
        if (offsets[rs.info] == not_placed) continue;
        if (int(rs.link) != symtab) refuse("relocation section " + v.names[i] + " uses another symbol table");
        const auto &target = v.sh[rs.info];
        const std::string &tname = v.names[rs.info];
        for (u64 off = 0; off + sizeof(kmod::elf64_rela) <= rs.size; off += sizeof(kmod::elf64_rela)) {
            auto rel = v.at<kmod::elf64_rela>(rs.offset + off);
            u32 type = kmod::rela_type(rel.info), sidx = kmod::rela_sym(rel.info);
            if (sidx >= nsym) refuse("relocation against a symbol outside the table");
            if (type == kmod::r_x86_64_none) continue;
            // The number of bytes to be written, needed for the bounds test below. Unknown types
            // are given 4 here and are refused by the default case.
            usize width = type == kmod::r_x86_64_64 || type == kmod::r_x86_64_pc64 ? 8 : 4;
            if (rel.offset > target.size || target.size - rel.offset < width)
                refuse("relocation outside section " + tname);
            u8 *where = placed(rs.info) + rel.offset;
            u64 S = symval[sidx], P = reinterpret_cast<u64>(where);
            s64 A = rel.addend;
            switch (type) {
            case kmod::r_x86_64_64:
            case kmod::r_x86_64_pc64: {
                // The sums are unsigned and wrap modulo 2^64, so a negative addend or distance
                // still gives the right 64-bit pattern.
                u64 val = type == kmod::r_x86_64_64 ? S + A : S + A - P;
                std::memcpy(where, &val, 8);
                break;
            }
            case kmod::r_x86_64_pc32:
            case kmod::r_x86_64_plt32: {
                // The distance from the patched place: S = 0x10002000, A = -4 and P = 0x10001001
                // give 0xFFB. PLT32 is handled alike, since the call goes straight to the bound
                // address.
                s64 val = s64(S + A - P);
                // Truncating and sign-extending must give the value back; otherwise the four bytes
                // would name another address.
                if (val != s64(s32(val))) refuse("relocation overflow (PC32) in " + tname);
                s32 x = s32(val);
                std::memcpy(where, &x, 4);
                break;
            }
            case kmod::r_x86_64_32: {
                // Zero-extended: only a small absolute value fits, never an address at the top.
                if (high[sidx])
                    refuse("relocation R_X86_64_32 against a module or host address in " + tname +
                           ": a host that keeps modules at the top of the address space cannot resolve it");
                u64 val = S + A;
                // A negative sum fails too: -1 is 0xFFFFFFFFFFFFFFFF, but only 0xFFFFFFFF after
                // zero extension.
                if (val != u64(u32(val))) refuse("relocation overflow (32) in " + tname);
                u32 x = u32(val);
                std::memcpy(where, &x, 4);
                break;
            }
            case kmod::r_x86_64_32s: {
                // The host places modules in the top 2 GiB; here the image sits in the lowest
                // 2 GiB, where the sign-extended 32-bit value is the address just the same.
                s64 val = s64(S + A);
                // 0x7FFFFFF0 passes, while 0x80000000 would come back negative and is refused.
                if (val != s64(s32(val))) refuse("relocation overflow (32S) in " + tname);
                s32 x = s32(val);
                std::memcpy(where, &x, 4);
                break;
            }
            default:
                refuse("unsupported relocation type " + std::to_string(type) + " in " + tname);
            }
        }
    }
}

// Tells whether len bytes from a lie within a single placed section, which for text_only must be
// executable. The address just past a section does not count as inside.
bool loader::in_section(u64 a, u64 len, bool text_only) const {
    for (usize i = 0; i < v.sh.size(); ++i) {
        if (offsets[i] == not_placed || (text_only && !(v.sh[i].flags & kmod::shf_execinstr))) continue;
        u64 b = u64(placed(i)), size = v.sh[i].size;
        // Compares by subtraction, so a + len is never formed and cannot wrap.
        if (a >= b && a - b < size && size - (a - b) >= len) return true;
    }
    return false;
}

// Returns the address as a string only if its terminator lies in the same section, so later
// comparisons stay within the image; otherwise null.
const char *loader::c_string(u64 a) const {
    for (const auto &[n, s] : m->sections_)
        if (a >= u64(s.addr) && a < u64(s.addr) + s.size &&
            std::memchr(reinterpret_cast<const void *>(a), 0, u64(s.addr) + s.size - a))
            return reinterpret_cast<const char *>(a);
    return nullptr;
}

// The entries from the relocated record, and the load arguments into the int parameters.
void loader::set_parameters(const std::string &args) {
    record = m->sections_.at(".gnu.linkonce.this_module").addr;
    std::memcpy(&init_addr, record + kmod::module_record_init, 8);
    std::memcpy(&exit_addr, record + kmod::module_record_exit, 8);
    // An entry of 0 means the module has none and is allowed; enter() and unload() then skip the
    // call.
    if ((init_addr && !in_section(init_addr, 1, true)) || (exit_addr && !in_section(exit_addr, 1, true)))
        refuse("module record entries point outside the module's code");

    std::vector<arg> largs = parse_args(args);
    std::vector<kmod::param_record> params;
    if (auto it = m->sections_.find("__param"); it != m->sections_.end()) {
        if (it->second.size % sizeof(kmod::param_record)) refuse("__param has a partial record");
        for (usize off = 0; off < it->second.size; off += sizeof(kmod::param_record)) {
            kmod::param_record p;
            std::memcpy(&p, it->second.addr + off, sizeof p);
            // Every record is checked, even when no argument names it. The owner must be this
            // module's own record, whose address relocation has filled in.
            if (!c_string(p.name) || !in_section(p.arg, sizeof(int), false) || p.owner != u64(record))
                refuse("__param record points outside the module");
            params.push_back(p);
        }
    }
    for (const auto &a : largs) {
        const kmod::param_record *found = nullptr;
        for (const auto &p : params)
            if (a.name == reinterpret_cast<const char *>(p.name)) found = &p;
        if (!found) refuse("unknown parameter '" + a.name + "'");
        if (found->ops != u64(standin_address("param_ops_int")))
            refuse("parameter '" + a.name + "' has a type this host does not set");
        int value;
        if (!parse_int(a.value, &value)) refuse("invalid value '" + a.value + "' for parameter '" + a.name + "'");
        // An argument given twice is written twice, so the last value stands.
        std::memcpy(reinterpret_cast<void *>(found->arg), &value, sizeof value);
    }
}

// Text read-execute, read-only data read-only, as a host maps a relocated module.
void loader::protect() {
    // Listed in the order of group_kind, which indexes it.
    const int prot[group_count] = {PROT_READ | PROT_EXEC, PROT_READ, PROT_READ | PROT_WRITE};
    for (int g = 0; g < group_count; ++g) {
        // Covers whole pages: a group from 0x2000 to 0x2345 gets 0x1000 bytes. An empty group has
        // length 0 and is skipped.
        usize len = ((groups[g].end + 4095) & ~usize(4095)) - groups[g].start;
        if (len && mprotect(image.base + groups[g].start, len, prot[g]) != 0)
            refuse("cannot protect the module image");
    }
}

// Runs init_module; only a module whose init succeeded stays.
load_result loader::enter() {
    load_result r;
    m->image_ = image.base;
    m->image_size_ = image.size;
    m->exit_ = reinterpret_cast<void (*)()>(exit_addr);
    image.base = nullptr;   // the module owns the mapping now
    // Must precede init, whose port I/O and cli/sti are trapped only inside a registered image.
    register_image(m->image_, m->image_size_);
    if (init_addr) {
        r.init_result = reinterpret_cast<int (*)()>(init_addr)();
        // Only a negative result is a failure; a positive one keeps the module loaded.
        if (r.init_result < 0) {
            m->exit_ = nullptr;   // a failed init is never followed by cleanup
            // Unregisters and unmaps the image at once; the unload() in the destructor then finds
            // image_ null and does nothing.
            m->unload();
            r.error = "init_module failed: " + std::to_string(r.init_result);
            return r;
        }
    }
    r.mod = std::move(m);
    return r;
}

load_result load(const std::string &path, const std::string &args, const std::string &cert) {
    // run() catches its own refusals, but read_file() throws before run() is entered, so it needs
    // this handler.
    try {
        return loader::run(read_file(path), args, cert);
    } catch (const refusal &e) {
        load_result r;
        r.error = e.text;
        return r;
    }
}

load_result load_bytes(const std::vector<u8> &file, const std::string &args, const std::string &cert) {
    return loader::run(file, args, cert);
}

std::string check_unsigned_image(const std::vector<u8> &image, const std::string &args) {
    return loader::run(image, args, "", false, false).error;
}

module::~module() { unload(); }

// The exit function runs while the image is still registered and mapped, since its code lives
// there. Afterwards addresses obtained from symbol(), exported() or section() are dangling. A
// second call does nothing.
void module::unload() {
    if (!image_) return;
    if (exit_) exit_();
    unregister_image(image_);
    low_unmap(image_, image_size_);
    image_ = nullptr;
}

void *module::symbol(const std::string &n) const {
    auto it = symbols_.find(n);
    return it == symbols_.end() ? nullptr : it->second;
}

void *module::exported(const std::string &n) const {
    auto it = sections_.find("__ksymtab");
    if (it == sections_.end()) return nullptr;
    for (usize off = 0; off + kmod::ksymtab_entry_size <= it->second.size; off += kmod::ksymtab_entry_size) {
        u8 *e = it->second.addr + off;
        s32 val, nam;
        std::memcpy(&val, e, 4);
        std::memcpy(&nam, e + 4, 4);
        const char *sname = reinterpret_cast<const char *>(e + 4 + nam);
        // Each offset counts from its own field, the value's from e and the name's from e + 4.
        // With e at 0x1000, a value of 0x500 means 0x1500 and a name of 0x200 means 0x1204.
        if (n == sname) return e + val;
    }
    return nullptr;
}

// The checksum table runs parallel to the export table: entry i of one belongs to entry i of the
// other, and the loop ends with the shorter. 0 means not found.
u32 module::export_crc(const std::string &n) const {
    auto ks = sections_.find("__ksymtab"), kc = sections_.find("__kcrctab");
    if (ks == sections_.end() || kc == sections_.end()) return 0;
    for (usize i = 0; (i + 1) * kmod::ksymtab_entry_size <= ks->second.size && (i + 1) * 4 <= kc->second.size; ++i) {
        u8 *e = ks->second.addr + i * kmod::ksymtab_entry_size;
        s32 nam;
        std::memcpy(&nam, e + 4, 4);
        if (n == reinterpret_cast<const char *>(e + 4 + nam)) {
            u32 crc;
            std::memcpy(&crc, kc->second.addr + i * 4, 4);
            return crc;
        }
    }
    return 0;
}

module::section_view module::section(const std::string &n) const {
    auto it = sections_.find(n);
    return it == sections_.end() ? section_view{nullptr, 0} : it->second;
}

// Changes just the one flag bit at each site and keeps the others. A module without the section
// yields an empty view, so the loop does not run.
void module::set_debug(bool on) {
    auto s = section("__dyndbg");
    for (usize off = 0; off + sizeof(debug_site) <= s.size; off += sizeof(debug_site)) {
        auto *site = reinterpret_cast<debug_site *>(s.addr + off);
        if (on) site->flags |= debug_site_on;
        else site->flags &= ~debug_site_on;
    }
}

} // namespace modhost
