/*
 * Makes deliberately broken copies of a kernel module, each paired with a piece of the refusal
 * text expected for it. unsigned_image strips an appended signature and sign adds one, while
 * find_section and find_in_section locate the bytes to edit. Most makers edit a copy of the image
 * and sign it afterwards, so the signature matches the edit and the refusal has to come from the
 * edit itself. Those aimed at the signature check sign first and damage the result. Edits made
 * before signing keep the image length, so the offsets in its ELF headers stay valid.
 */
#include "testing/modhost/test_support.h"

#include "modules/host-abi/format.h"

#include <cstring>
#include <fstream>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace modhost::testing {

std::vector<u8> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<u8> unsigned_image(const std::vector<u8> &file) {
    const usize m = kmod::signature_marker_len, t = sizeof(kmod::signature_trailer);
    // The size test comes first, because the marker is compared at size minus m, which would wrap
    // for a shorter file.
    if (file.size() < m + t || std::memcmp(file.data() + file.size() - m, kmod::signature_marker, m))
        return file;
    const u8 *tr = file.data() + file.size() - m - t;
    // The length is big-endian in trailer bytes 8 to 11, as sign writes it: 0, 0, 1, 0x2C means
    // 300 bytes of signature.
    usize len = (usize(tr[8]) << 24) | (usize(tr[9]) << 16) | (usize(tr[10]) << 8) | tr[11];
    return std::vector<u8>(file.begin(), file.end() - long(m + t + len));
}

// Appends the signature, the trailer and the marker to the image, in that order, which is why
// unsigned_image works backwards from the end. In a build without a key path it throws, so every
// maker except unsigned_copy throws too.
std::vector<u8> sign(const std::vector<u8> &image) {
#ifndef KI_MODULE_KEY_PATH
    throw std::runtime_error("no signing key");
#else
    BIO *kb = BIO_new_file(KI_MODULE_KEY_PATH, "r");
    BIO *cb = BIO_new_file(KI_MODULE_CERT_PATH, "r");
    EVP_PKEY *key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    X509 *cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    BIO *in = BIO_new_mem_buf(image.data(), int(image.size()));
    // Detached and binary: the signature covers the exact image bytes and does not carry them. It
    // holds no certificate and no signed attributes either, so a verifier must already have the
    // certificate.
    CMS_ContentInfo *cms = key && cert ? CMS_sign(cert, key, nullptr, in,
        CMS_BINARY | CMS_DETACHED | CMS_NOCERTS | CMS_NOATTR | CMS_NOSMIMECAP) : nullptr;
    BIO *out = BIO_new(BIO_s_mem());
    if (!cms || i2d_CMS_bio(out, cms) != 1) throw std::runtime_error("signing failed");
    char *p;
    // p points into memory owned by the BIO, so the bytes have to be copied before out is freed.
    long n = BIO_get_mem_data(out, &p);
    std::vector<u8> file = image;
    file.insert(file.end(), p, p + n);
    // Byte 2 is the signature kind, which trailer_not_cms overwrites, and the last four bytes are
    // the length, whose top byte truncated_signature overwrites.
    u8 trailer[12] = {0, 0, kmod::signature_id_cms, 0, 0, 0, 0, 0,
                      u8(n >> 24), u8(n >> 16), u8(n >> 8), u8(n)};
    file.insert(file.end(), trailer, trailer + 12);
    file.insert(file.end(), kmod::signature_marker, kmod::signature_marker + kmod::signature_marker_len);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return file;
#endif
}

// Reads the section header table through eh.shoff and takes the names from the section numbered
// eh.shstrndx. The first match wins, and a missing section gives a result with found false. The
// offsets are used as they stand, so the image must be a well-formed ELF64 file.
section_ref find_section(const std::vector<u8> &image, const std::string &name) {
    kmod::elf64_header eh;
    // Headers are copied out rather than read through a cast pointer, so their place in the byte
    // vector need not be aligned.
    std::memcpy(&eh, image.data(), sizeof eh);
    kmod::elf64_section names;
    std::memcpy(&names, image.data() + eh.shoff + eh.shstrndx * sizeof names, sizeof names);
    for (u16 i = 0; i < eh.shnum; ++i) {
        kmod::elf64_section s;
        std::memcpy(&s, image.data() + eh.shoff + i * sizeof s, sizeof s);
        if (name == reinterpret_cast<const char *>(image.data() + names.offset + s.name))
            return {s.offset, s.size, s.type, s.link, s.info, true};
    }
    return {};
}

long find_in_section(const std::vector<u8> &image, const std::string &section, const std::string &text) {
    section_ref s = find_section(image, section);
    if (!s.found) return -1;
    const u8 *b = image.data() + s.offset;
    // The extra byte is the terminating NUL, so a search for "printk" does not stop at
    // "printk_once". The result counts from the start of the image, not of the section, and can be
    // handed straight to patch.
    for (u64 i = 0; i + text.size() + 1 <= s.size; ++i)
        if (std::memcmp(b + i, text.c_str(), text.size() + 1) == 0) return long(s.offset + i);
    return -1;
}

namespace {

// Lays text over the old bytes without a NUL, so whatever followed them stays. A negative offset
// is the "not found" result of find_in_section.
void patch(std::vector<u8> &img, long off, const std::string &text) {
    if (off < 0) throw std::runtime_error("text to corrupt not found");
    std::memcpy(img.data() + off, text.data(), text.size());
}

// The last letter changed: same length, a name the host does not know.
std::string altered(const std::string &s) {
    std::string t = s;
    // The second choice keeps the result different when the name already ends in x: "printk"
    // becomes "printx", "mutex" becomes "mutey". The name must not be empty.
    t.back() = t.back() == 'x' ? 'y' : 'x';
    return t;
}

std::vector<u8> rename_import(const std::vector<u8> &image, const std::string &, const std::string &imp) {
    std::vector<u8> img = image;
    // in the symbol names and the version record alike
    patch(img, find_in_section(img, ".strtab", imp), altered(imp));
    // The record gets the same new name as the symbol, so the two still agree and only the name
    // itself is unknown.
    patch(img, find_in_section(img, "__versions", imp), altered(imp));
    return sign(img);
}

std::vector<u8> bad_checksum(const std::vector<u8> &image, const std::string &, const std::string &imp) {
    std::vector<u8> img = image;
    long name = find_in_section(img, "__versions", imp);
    // Covers the -1 of a failed search and also keeps the subtraction below from going under zero.
    if (name < 8) throw std::runtime_error("no version record");
    // The checksum lies in the eight bytes before the name. Flipping a bit changes it whatever its
    // value was.
    img[usize(name) - 8] ^= 0x40;
    return sign(img);
}

std::vector<u8> bad_vermagic(const std::vector<u8> &image, const std::string &, const std::string &) {
    std::vector<u8> img = image;
    // The rest of the old version magic remains behind the new start, which is why the expected
    // message in corruptions has no closing quote after 6.1.193.
    patch(img, find_in_section(img, ".modinfo", std::string("vermagic=") + kmod::vermagic), "vermagic=6.1.193");
    return sign(img);
}

std::vector<u8> unsigned_copy(const std::vector<u8> &image, const std::string &, const std::string &) {
    return image;
}

std::vector<u8> truncated_signature(const std::vector<u8> &image, const std::string &, const std::string &) {
    std::vector<u8> f = sign(image);
    // This is the top byte of the big-endian length, so the claim becomes at least 0x7F000000
    // bytes, close to 2 GiB.
    f[f.size() - kmod::signature_marker_len - 4] = 0x7F;   // the trailer claims more than the file holds
    return f;
}

std::vector<u8> trailer_not_cms(const std::vector<u8> &image, const std::string &, const std::string &) {
    std::vector<u8> f = sign(image);
    f[f.size() - kmod::signature_marker_len - sizeof(kmod::signature_trailer) + 2] = 1;   // identifier type
    return f;
}

std::vector<u8> cut_file(const std::vector<u8> &image, const std::string &, const std::string &) {
    std::vector<u8> f = sign(image);
    // The marker is looked for at the very end of a file, so a cut there makes the signature count
    // as missing, not as damaged.
    f.resize(f.size() - 30);
    return f;
}

std::vector<u8> altered_content(const std::vector<u8> &image, const std::string &, const std::string &) {
    std::vector<u8> f = sign(image);
    // Changed after signing, so the trailer and marker stay intact and only the verification can
    // notice. Section offsets still hold in the signed file because the signature comes behind the
    // image.
    f[find_section(f, ".text").offset + 1] ^= 1;
    return f;
}

std::vector<u8> bad_relocation(const std::vector<u8> &image, const std::string &, const std::string &) {
    std::vector<u8> img = image;
    section_ref s = find_section(img, ".rela.text");
    if (!s.found) throw std::runtime_error("no .rela.text");
    // Byte 8 of an entry is the low byte of r_info, behind the 8-byte r_offset, and holds the
    // relocation type.
    img[s.offset + 8] = 9;   // the first entry becomes a GOT-relative relocation
    return sign(img);
}

// Rewrites the header of section `name` in place, and signs the result.
template <typename F> std::vector<u8> with_section_header(const std::vector<u8> &image, const char *name, F edit) {
    std::vector<u8> img = image;
    kmod::elf64_header eh;
    std::memcpy(&eh, img.data(), sizeof eh);
    kmod::elf64_section names;
    std::memcpy(&names, img.data() + eh.shoff + eh.shstrndx * sizeof names, sizeof names);
    for (u16 i = 0; i < eh.shnum; ++i) {
        u8 *at = img.data() + eh.shoff + i * sizeof(kmod::elf64_section);
        kmod::elf64_section sh;
        std::memcpy(&sh, at, sizeof sh);
        char *sname = reinterpret_cast<char *>(img.data() + names.offset + sh.name);
        if (std::strcmp(sname, name)) continue;
        // sh is a copy that is written back below, but sname points into img, so an edit of the
        // name takes effect at once. Signing must follow both.
        edit(sh, sname);
        std::memcpy(at, &sh, sizeof sh);
        return sign(img);
    }
    throw std::runtime_error(std::string("no ") + name);
}

std::vector<u8> with_text_header(const std::vector<u8> &image, u32 type, u64 size) {
    return with_section_header(image, ".text", [&](kmod::elf64_section &sh, char *) {
        sh.type = type;
        sh.size = size;
    });
}

// The name of section `from` becomes `to` (no longer than it), in the section name table.
std::vector<u8> renamed(const std::vector<u8> &image, const char *from, const char *to) {
    return with_section_header(image, from, [&](kmod::elf64_section &, char *sname) {
        // A longer name would overwrite the next one in the table. ".init_array" (11 characters)
        // fits over ".gnu.linkonce.this_module" (25).
        if (std::strlen(to) > std::strlen(sname)) throw std::runtime_error("new section name too long");
        std::strcpy(sname, to);
    });
}

std::vector<u8> init_array_section(const std::vector<u8> &image, const std::string &, const std::string &) {
    return renamed(image, ".gnu.linkonce.this_module", ".init_array");
}

std::vector<u8> ctors_section(const std::vector<u8> &image, const std::string &, const std::string &) {
    return renamed(image, "__versions", ".ctors");
}

std::vector<u8> init_array_type(const std::vector<u8> &image, const std::string &, const std::string &) {
    // The name stays .data, so only the type can give the section away.
    return with_section_header(image, ".data", [](kmod::elf64_section &sh, char *) { sh.type = kmod::sht_init_array; });
}

std::vector<u8> writable_text(const std::vector<u8> &image, const std::string &, const std::string &) {
    return with_section_header(image, ".text", [](kmod::elf64_section &sh, char *) { sh.flags |= kmod::shf_write; });
}

// The first sign-extended 32-bit relocation of the code becomes a zero-extended one: it resolves
// here, low in memory, but not on a host that keeps modules at the top of the address space.
std::vector<u8> zero_extended_relocation(const std::vector<u8> &image, const std::string &, const std::string &) {
    std::vector<u8> img = image;
    section_ref s = find_section(img, ".rela.text");
    if (!s.found) throw std::runtime_error("no .rela.text");
    // Steps over whole entries only; the first match is changed and the rest are left alone.
    for (u64 off = 0; off + sizeof(kmod::elf64_rela) <= s.size; off += sizeof(kmod::elf64_rela)) {
        u8 *type = img.data() + s.offset + off + 8;   // low byte of r_info
        if (*type != kmod::r_x86_64_32s) continue;
        *type = u8(kmod::r_x86_64_32);
        return sign(img);
    }
    throw std::runtime_error("no 32S relocation in .rela.text");
}

// Zero-filled, so the file need not hold it, and so large that adding it wraps the image size.
std::vector<u8> wrapping_section(const std::vector<u8> &image, const std::string &, const std::string &) {
    // The size is 2^64 - 2, so added to an offset of 0x1000 it wraps to 0xFFE.
    return with_text_header(image, kmod::sht_nobits, ~u64(0) - 1);
}

std::vector<u8> untyped_section(const std::vector<u8> &image, const std::string &, const std::string &) {
    // Only type and size change, so the section keeps its allocated flag while having no type.
    return with_text_header(image, kmod::sht_null, ~u64(0) - 1);
}

std::vector<u8> bad_record_name(const std::vector<u8> &image, const std::string &name, const std::string &) {
    std::vector<u8> img = image;
    section_ref s = find_section(img, ".gnu.linkonce.this_module");
    std::string other = altered(name);
    // The altered name has the same length, so the NUL already behind it still ends it. The module
    // information keeps the old name, and the two disagree.
    std::memcpy(img.data() + s.offset + kmod::module_record_name, other.data(), other.size());
    return sign(img);
}

} // namespace

// The expected texts call altered just as the makers do, so both sides agree on the new name. Both
// arguments must be names the module really contains, since the makers search for or overwrite
// them.
std::vector<corruption> corruptions(const std::string &name, const std::string &imp) {
    return {
        {"unknown symbol", rename_import, "unknown symbol " + altered(imp)},
        {"checksum mismatch", bad_checksum, "disagrees about version of symbol " + imp},
        {"wrong version magic", bad_vermagic, "version magic '6.1.193"},
        {"missing signature", unsigned_copy, "module signature missing"},
        {"truncated signature", truncated_signature, "module signature truncated"},
        {"cut file", cut_file, "module signature missing"},
        {"trailer of another signature kind", trailer_not_cms, "module signature trailer malformed"},
        {"altered content", altered_content, "module signature does not verify"},
        {"unsupported relocation", bad_relocation, "unsupported relocation type 9 in .text"},
        {"record name", bad_record_name,
         "module record name '" + altered(name) + "' disagrees with the module information name '" + name + "'"},
        {"section size wrapping the image", wrapping_section, "module image too large"},
        {"allocated section without a type", untyped_section, "allocated section"},
        {"constructor array", init_array_section, "module has constructors (section .init_array)"},
        {"old-style constructors", ctors_section, "module has constructors (section .ctors)"},
        {"section of the constructor-array type", init_array_type, "module has constructors (section .data)"},
        {"writable code", writable_text, "section .text is both writable and executable"},
        {"zero-extended 32-bit address", zero_extended_relocation,
         "relocation R_X86_64_32 against a module or host address in .text"},
    };
}

} // namespace modhost::testing
