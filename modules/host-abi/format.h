#pragma once
// The module file as the host kernel reads it: our own ELF64 definitions and the records the
// host looks for. Shared by the finishing tool and the test host; modules never include it.

#include "image/format/elf64.h"
#include "image/format/types.h"

namespace kmod {

// ELF64, x86-64, relocatable objects only, in the names the finishing tool and the host use.
inline constexpr auto& elf_magic = ki::elf::magic;
inline constexpr u8 elf_class64 = ki::elf::class64;
inline constexpr u8 elf_data_lsb = ki::elf::data_lsb;
inline constexpr u16 elf_type_rel = ki::elf::type_rel;
inline constexpr u16 elf_machine_x86_64 = ki::elf::machine_x86_64;

using elf64_header = ki::elf::file_header;
using elf64_section = ki::elf::section_header;
using elf64_symbol = ki::elf::symbol;
using elf64_rela = ki::elf::rela;

using ki::elf::sht_null, ki::elf::sht_progbits, ki::elf::sht_symtab, ki::elf::sht_strtab,
    ki::elf::sht_rela, ki::elf::sht_nobits, ki::elf::sht_rel, ki::elf::sht_init_array,
    ki::elf::sht_fini_array, ki::elf::sht_preinit_array;
using ki::elf::shf_write, ki::elf::shf_alloc, ki::elf::shf_execinstr, ki::elf::shf_info_link;
using ki::elf::shn_undef, ki::elf::shn_loreserve, ki::elf::shn_abs, ki::elf::shn_common;
using ki::elf::stb_local, ki::elf::stb_global, ki::elf::stb_weak;
using ki::elf::stt_notype, ki::elf::stt_object, ki::elf::stt_func, ki::elf::stt_section,
    ki::elf::stt_file;

inline constexpr u8 sym_bind(u8 info) { return ki::elf::symbol_bind(info); }
inline constexpr u8 sym_type(u8 info) { return ki::elf::symbol_type(info); }
inline constexpr u32 rela_sym(u64 info) { return ki::elf::rela_symbol(info); }
using ki::elf::rela_type;

inline constexpr u32 r_x86_64_none = u32(ki::elf::reloc::none);
inline constexpr u32 r_x86_64_64 = u32(ki::elf::reloc::abs64);
inline constexpr u32 r_x86_64_pc32 = u32(ki::elf::reloc::pc32);
inline constexpr u32 r_x86_64_plt32 = u32(ki::elf::reloc::plt32);
inline constexpr u32 r_x86_64_32 = u32(ki::elf::reloc::abs32);
inline constexpr u32 r_x86_64_32s = u32(ki::elf::reloc::abs32s);
inline constexpr u32 r_x86_64_pc64 = u32(ki::elf::reloc::pc64);

// The release the modules are built for; the host refuses any other.
inline constexpr char vermagic[] = "6.1.192-nabro SMP preempt mod_unload modversions ";

// Module record (.gnu.linkonce.this_module).
inline constexpr usize module_record_size = 832;
inline constexpr usize module_record_name = 0x18;
inline constexpr usize module_name_len = 56;
inline constexpr usize module_record_init = 0x138;
inline constexpr usize module_record_exit = 0x2E0;

// One __versions record per imported symbol.
inline constexpr usize version_record_size = 64;
inline constexpr usize version_name_len = 56;

// One __ksymtab entry per export: self-relative offsets of symbol, name, namespace.
inline constexpr usize ksymtab_entry_size = 12;

// One __param record per parameter.
struct param_record {
    u64 name;       // const char *
    u64 owner;      // module record
    u64 ops;        // int-parameter operations
    u16 perm;
    s8 level;
    u8 flags;
    u32 pad;
    u64 arg;        // the variable
};
static_assert(sizeof(param_record) == 40);

// Appended signature: CMS block, this trailer, then the marker.
struct signature_trailer {
    u8 algo;
    u8 hash;
    u8 id_type;
    u8 signer_len;
    u8 key_id_len;
    u8 pad[3];
    u8 sig_len_be[4];
};
static_assert(sizeof(signature_trailer) == 12);
inline constexpr u8 signature_id_cms = 2;
inline constexpr char signature_marker[] = "~Module signature appended~\n";
inline constexpr usize signature_marker_len = sizeof(signature_marker) - 1;
static_assert(signature_marker_len == 28);

} // namespace kmod
