#pragma once
// The host interface's symbol table: every symbol a module may import, and every symbol a module
// exports to others, with its version checksum. The checksum is the CRC-32 of the symbol's name and
// its declaration text, so changing a declaration changes the checksum and old modules are refused.
//
// One line per symbol, in the group's file under symbols/:
//   KI_ABI_FUNC(name, "declaration")    a function
//   KI_ABI_DATA(name, "declaration")    an object
// Shared by the finishing tool (writes __versions and __kcrctab) and the test host (checks them).

#include "image/format/types.h"

namespace kmod {

constexpr u32 abi_crc32(const char *s) {
    u32 c = 0xFFFFFFFFu;
    for (; *s; ++s) {
        c ^= u8(*s);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

enum class abi_kind : u8 { func, data };

struct abi_symbol {
    const char *name;
    u32 crc;
    abi_kind kind;
};

#define KI_ABI_FUNC(sym, decl) {#sym, ::kmod::abi_crc32(#sym " " decl), ::kmod::abi_kind::func},
#define KI_ABI_DATA(sym, decl) {#sym, ::kmod::abi_crc32(#sym " " decl), ::kmod::abi_kind::data},

inline constexpr abi_symbol abi_symbols[] = {
#include "modules/host-abi/symbols/kernel.def"
#include "modules/host-abi/symbols/net.def"
#include "modules/host-abi/symbols/exports-7319.def"
#include "modules/host-abi/symbols/dummy.def"
#include "modules/host-abi/symbols/c2port.def"
#include "modules/host-abi/symbols/daq-6071.def"
#include "modules/host-abi/symbols/crypto-517.def"
#include "modules/host-abi/symbols/testing.def"
};

#undef KI_ABI_FUNC
#undef KI_ABI_DATA

constexpr const abi_symbol *abi_find(const char *name) {
    for (const abi_symbol &s : abi_symbols) {
        const char *a = s.name, *b = name;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return &s;
    }
    return nullptr;
}

} // namespace kmod
