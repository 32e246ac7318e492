#pragma once
// What the 517 module takes from its neighbours: the crypto interface, the allocator and the
// outside codec.

#include "modules/host-abi/crypto.h"

extern "C" {
// The outside codec (modules 517_compress and 517_decompress).
int sw517_compress(const u8 *src, u32 src_len, u8 *dst, u32 *dst_len, void *workspace);
int sw517_decompress(const u8 *src, u32 src_len, u8 *dst, u32 *dst_len);

int crypto517_init(transform_record *tfm);
void crypto517_exit(transform_record *tfm);
int crypto517_compress(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len);
int crypto517_decompress(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len);
void *crypto517_alloc_ctx(transform_record *tfm);
void crypto517_free_ctx(transform_record *tfm, void *ctx);
int crypto517_scompress(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len,
                        void *ctx);
int crypto517_sdecompress(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len,
                          void *ctx);
int crypto517_mod_init();
void crypto517_mod_exit();

extern compress_alg_record alg;
extern scomp_alg_record scomp;
}
