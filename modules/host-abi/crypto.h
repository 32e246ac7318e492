#pragma once
// The host's crypto interface as compression modules see it: the legacy compression algorithm
// record, the synchronous-compression record and the transform they are instantiated into.

#include "modules/host-abi/services.h"

struct module_record;
struct transform_record;

struct compress_alg_record {
    void *list_link[2]; // the registry's own
    u32 type_flags;
    u32 context_size;
    s32 priority_level;
    s32 reference_count; // the registry's own
    char alg_name[128];
    char impl_name[128];
    int (*op_tfm_init)(transform_record *tfm);
    void (*op_tfm_exit)(transform_record *tfm);
    int (*op_compress)(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len);
    int (*op_decompress)(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len);
    module_record *owner_module;
    u64 host_reserved[4];
};

struct scomp_alg_record {
    void *(*op_alloc_context)(transform_record *tfm);
    void (*op_free_context)(transform_record *tfm, void *ctx);
    int (*op_compress)(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len,
                       void *ctx);
    int (*op_decompress)(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len,
                         void *ctx);
    compress_alg_record base_alg;
};

// A transform owns context_size bytes at context_area, sized by the algorithm it was made from.
struct transform_record {
    u32 host_flags;
    u32 reserved;
    compress_alg_record *alg;
    alignas(16) u8 context_area[];
};

static_assert(sizeof(compress_alg_record) == 360);
static_assert(__builtin_offsetof(compress_alg_record, op_tfm_init) == 288);
static_assert(__builtin_offsetof(scomp_alg_record, base_alg) == 32);
static_assert(__builtin_offsetof(transform_record, context_area) == 16);

inline constexpr u32 crypto_type_compress = 2;

extern "C" {
int crypto_register_alg(compress_alg_record *alg);
void crypto_unregister_alg(compress_alg_record *alg);
int crypto_register_scomp(scomp_alg_record *alg);
void crypto_unregister_scomp(scomp_alg_record *alg);
}
