#pragma once
// The PE/COFF view in sector 0 and the 32-bit entry record in .compat, through which UEFI
// firmware and signing tools see the image. Each record sits at a fixed file offset, so the
// offsets below are file offsets as well as record offsets.
#include "image/format/types.h"

inline constexpr u32 mz_stub_offset = 0x00;
inline constexpr u32 pe_signature_offset = 0x40;
inline constexpr u32 coff_header_offset = 0x44;
inline constexpr u32 optional_header_offset = 0x58;
inline constexpr u32 section_table_offset = 0xF8;
inline constexpr u32 pe_section_count = 4;
// Sector 0 after the section table is 0xFF filler up to the image_header.
inline constexpr u32 pe_view_end = 0x198;

struct [[gnu::packed]] mz_stub {
  u8 magic[2];            // 0x00
  u8 unused[0x3A];        // 0x02
  u32 pe_header_offset;   // 0x3C
};

struct [[gnu::packed]] coff_file_header {
  u16 machine;               // 0x00
  u16 section_count;         // 0x02
  u32 timestamp;             // 0x04
  u32 symbol_table_offset;   // 0x08
  u32 symbol_count;          // 0x0C
  u16 optional_header_size;  // 0x10
  u16 characteristics;       // 0x12
};

struct [[gnu::packed]] pe_data_directory {
  u32 rva;
  u32 size;
};

inline constexpr u32 pe_data_directory_count = 6;

struct [[gnu::packed]] pe32plus_optional_header {
  u16 magic;                         // 0x00
  u8 linker_version_major;           // 0x02
  u8 linker_version_minor;           // 0x03
  u32 code_size;                     // 0x04
  u32 initialized_data_size;         // 0x08
  u32 uninitialized_data_size;       // 0x0C
  u32 entry_point_rva;               // 0x10
  u32 code_base;                     // 0x14
  u64 image_base;                    // 0x18
  u32 section_alignment;             // 0x20
  u32 file_alignment;                // 0x24
  u16 os_version_major;              // 0x28
  u16 os_version_minor;              // 0x2A
  u16 image_version_major;           // 0x2C
  u16 image_version_minor;           // 0x2E
  u16 subsystem_version_major;       // 0x30
  u16 subsystem_version_minor;       // 0x32
  u32 win32_version;                 // 0x34
  u32 image_size;                    // 0x38
  u32 headers_size;                  // 0x3C
  u32 checksum;                      // 0x40
  u16 subsystem;                     // 0x44
  u16 dll_characteristics;           // 0x46
  u64 stack_reserve_size;            // 0x48
  u64 stack_commit_size;             // 0x50
  u64 heap_reserve_size;             // 0x58
  u64 heap_commit_size;              // 0x60
  u32 loader_flags;                  // 0x68
  u32 data_directory_count;          // 0x6C
  pe_data_directory data_directories[pe_data_directory_count];  // 0x70
};

struct [[gnu::packed]] pe_section_header {
  char name[8];                // 0x00
  u32 virtual_size;            // 0x08
  u32 virtual_address;         // 0x0C
  u32 raw_size;                // 0x10
  u32 raw_offset;              // 0x14
  u32 relocations_offset;      // 0x18
  u32 line_numbers_offset;     // 0x1C
  u16 relocation_count;        // 0x20
  u16 line_number_count;       // 0x22
  u32 characteristics;         // 0x24
};

// Record at the start of .compat naming the 32-bit PE entry; a zero type byte ends the list.
struct [[gnu::packed]] compat_entry_record {
  u8 type;          // 0x00
  u8 size;          // 0x01
  u16 machine;      // 0x02
  u32 entry_rva;    // 0x04
};

#define KI_PE_AT(record, field, offset) \
  static_assert(__builtin_offsetof(record, field) == (offset))
KI_PE_AT(mz_stub, magic, 0x00);
KI_PE_AT(mz_stub, unused, 0x02);
KI_PE_AT(mz_stub, pe_header_offset, 0x3C);
KI_PE_AT(coff_file_header, machine, 0x00);
KI_PE_AT(coff_file_header, section_count, 0x02);
KI_PE_AT(coff_file_header, timestamp, 0x04);
KI_PE_AT(coff_file_header, symbol_table_offset, 0x08);
KI_PE_AT(coff_file_header, symbol_count, 0x0C);
KI_PE_AT(coff_file_header, optional_header_size, 0x10);
KI_PE_AT(coff_file_header, characteristics, 0x12);
KI_PE_AT(pe_data_directory, rva, 0x00);
KI_PE_AT(pe_data_directory, size, 0x04);
KI_PE_AT(pe32plus_optional_header, magic, 0x00);
KI_PE_AT(pe32plus_optional_header, linker_version_major, 0x02);
KI_PE_AT(pe32plus_optional_header, linker_version_minor, 0x03);
KI_PE_AT(pe32plus_optional_header, code_size, 0x04);
KI_PE_AT(pe32plus_optional_header, initialized_data_size, 0x08);
KI_PE_AT(pe32plus_optional_header, uninitialized_data_size, 0x0C);
KI_PE_AT(pe32plus_optional_header, entry_point_rva, 0x10);
KI_PE_AT(pe32plus_optional_header, code_base, 0x14);
KI_PE_AT(pe32plus_optional_header, image_base, 0x18);
KI_PE_AT(pe32plus_optional_header, section_alignment, 0x20);
KI_PE_AT(pe32plus_optional_header, file_alignment, 0x24);
KI_PE_AT(pe32plus_optional_header, os_version_major, 0x28);
KI_PE_AT(pe32plus_optional_header, os_version_minor, 0x2A);
KI_PE_AT(pe32plus_optional_header, image_version_major, 0x2C);
KI_PE_AT(pe32plus_optional_header, image_version_minor, 0x2E);
KI_PE_AT(pe32plus_optional_header, subsystem_version_major, 0x30);
KI_PE_AT(pe32plus_optional_header, subsystem_version_minor, 0x32);
KI_PE_AT(pe32plus_optional_header, win32_version, 0x34);
KI_PE_AT(pe32plus_optional_header, image_size, 0x38);
KI_PE_AT(pe32plus_optional_header, headers_size, 0x3C);
KI_PE_AT(pe32plus_optional_header, checksum, 0x40);
KI_PE_AT(pe32plus_optional_header, subsystem, 0x44);
KI_PE_AT(pe32plus_optional_header, dll_characteristics, 0x46);
KI_PE_AT(pe32plus_optional_header, stack_reserve_size, 0x48);
KI_PE_AT(pe32plus_optional_header, stack_commit_size, 0x50);
KI_PE_AT(pe32plus_optional_header, heap_reserve_size, 0x58);
KI_PE_AT(pe32plus_optional_header, heap_commit_size, 0x60);
KI_PE_AT(pe32plus_optional_header, loader_flags, 0x68);
KI_PE_AT(pe32plus_optional_header, data_directory_count, 0x6C);
KI_PE_AT(pe32plus_optional_header, data_directories, 0x70);
KI_PE_AT(pe_section_header, name, 0x00);
KI_PE_AT(pe_section_header, virtual_size, 0x08);
KI_PE_AT(pe_section_header, virtual_address, 0x0C);
KI_PE_AT(pe_section_header, raw_size, 0x10);
KI_PE_AT(pe_section_header, raw_offset, 0x14);
KI_PE_AT(pe_section_header, relocations_offset, 0x18);
KI_PE_AT(pe_section_header, line_numbers_offset, 0x1C);
KI_PE_AT(pe_section_header, relocation_count, 0x20);
KI_PE_AT(pe_section_header, line_number_count, 0x22);
KI_PE_AT(pe_section_header, characteristics, 0x24);
KI_PE_AT(compat_entry_record, type, 0x00);
KI_PE_AT(compat_entry_record, size, 0x01);
KI_PE_AT(compat_entry_record, machine, 0x02);
KI_PE_AT(compat_entry_record, entry_rva, 0x04);
#undef KI_PE_AT

static_assert(sizeof(mz_stub) == pe_signature_offset);
static_assert(pe_signature_offset + 4 == coff_header_offset);
static_assert(coff_header_offset + sizeof(coff_file_header) == optional_header_offset);
static_assert(sizeof(pe32plus_optional_header) == 0xA0);
static_assert(optional_header_offset + sizeof(pe32plus_optional_header) == section_table_offset);
static_assert(sizeof(pe_section_header) == 40);
static_assert(section_table_offset + pe_section_count * sizeof(pe_section_header) == pe_view_end);
static_assert(sizeof(compat_entry_record) == 8);

// Fixed values of this image's PE/COFF view; sizes, the entry point and the data split come
// from the build.
namespace pe {
inline constexpr u8 mz_magic[2] = {'M', 'Z'};
inline constexpr u8 signature[4] = {'P', 'E', 0, 0};
inline constexpr u16 machine_x86_64 = 0x8664;
inline constexpr u16 machine_i386 = 0x014C;
// executable image, line numbers stripped, debug information stripped
inline constexpr u16 coff_characteristics = 0x0206;
// No symbol table follows, but the image has always carried a count of 1; kept as it was.
inline constexpr u32 coff_symbol_count = 1;
inline constexpr u16 optional_magic_pe32plus = 0x020B;
inline constexpr u8 linker_version_major = 2;
inline constexpr u8 linker_version_minor = 20;
inline constexpr u32 section_alignment = 0x1000;
inline constexpr u32 file_alignment = 0x200;
inline constexpr u16 image_version_major = 1;
// Everything before .setup, the first section: sector 0 rounded to a page.
inline constexpr u32 headers_size = 0x1000;
inline constexpr u16 subsystem_efi_application = 10;
inline constexpr u16 dll_nx_compatible = 0x0100;

inline constexpr u32 section_readable_discardable_data = 0x42000040;
inline constexpr u32 section_code = 0x60000020;
inline constexpr u32 section_writable_data = 0xC0000040;

inline constexpr u8 compat_record_entry32 = 1;
inline constexpr u8 compat_record_end = 0;
}  // namespace pe

static_assert(pe_view_end <= pe::headers_size);
