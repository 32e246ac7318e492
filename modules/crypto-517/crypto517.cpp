// The 517 algorithm offered through the host's two compression interfaces. The codec lives in
// the host modules 517_compress and 517_decompress; this module owns the compressor's workspace
// and forwards every call unchanged.

#include "modules/crypto-517/crypto517.h"

namespace {

constexpr usize workspace_bytes = 0xF000;

void *new_workspace() { return kmalloc_large(workspace_bytes, ki_gfp_kernel); }

void *&workspace_of(transform_record *tfm) { return *reinterpret_cast<void **>(tfm->context_area); }

} // namespace

extern "C" {

int crypto517_init(transform_record *tfm) {
    void *ws = new_workspace();
    if (!ws) {
        workspace_of(tfm) = ki_err_ptr<void>(-ki_enomem);
        return -ki_enomem;
    }
    workspace_of(tfm) = ws;
    return 0;
}

// A failed set-up leaves its error marker behind; only a real workspace is freed.
void crypto517_exit(transform_record *tfm) {
    void *ws = workspace_of(tfm);
    if (ws && !ki_is_err(ws)) kfree(ws);
}

int crypto517_compress(transform_record *tfm, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len) {
    return sw517_compress(src, src_len, dst, dst_len, workspace_of(tfm));
}

int crypto517_decompress(transform_record *, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len) {
    return sw517_decompress(src, src_len, dst, dst_len);
}

void *crypto517_alloc_ctx(transform_record *) {
    void *ws = new_workspace();
    return ws ? ws : ki_err_ptr<void>(-ki_enomem);
}

void crypto517_free_ctx(transform_record *, void *ctx) { kfree(ctx); }

int crypto517_scompress(transform_record *, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len,
                        void *ctx) {
    return sw517_compress(src, src_len, dst, dst_len, ctx);
}

int crypto517_sdecompress(transform_record *, const u8 *src, u32 src_len, u8 *dst, u32 *dst_len,
                          void *) {
    return sw517_decompress(src, src_len, dst, dst_len);
}

compress_alg_record alg = {
    .list_link = {},
    .type_flags = crypto_type_compress,
    .context_size = sizeof(void *),
    .priority_level = 100,
    .reference_count = 0,
    .alg_name = "517",
    .impl_name = "517-generic",
    .op_tfm_init = crypto517_init,
    .op_tfm_exit = crypto517_exit,
    .op_compress = crypto517_compress,
    .op_decompress = crypto517_decompress,
    .owner_module = &__this_module,
    .host_reserved = {},
};

scomp_alg_record scomp = {
    .op_alloc_context = crypto517_alloc_ctx,
    .op_free_context = crypto517_free_ctx,
    .op_compress = crypto517_scompress,
    .op_decompress = crypto517_sdecompress,
    .base_alg =
        {
            .list_link = {},
            .type_flags = 0,
            .context_size = 0,
            .priority_level = 100,
            .reference_count = 0,
            .alg_name = "517",
            .impl_name = "517-scomp",
            .op_tfm_init = nullptr,
            .op_tfm_exit = nullptr,
            .op_compress = nullptr,
            .op_decompress = nullptr,
            .owner_module = &__this_module,
            .host_reserved = {},
        },
};

int crypto517_mod_init() {
    int ret = crypto_register_alg(&alg);
    if (ret) return ret;
    ret = crypto_register_scomp(&scomp);
    if (ret) {
        crypto_unregister_alg(&alg);
        return ret;
    }
    return 0;
}

void crypto517_mod_exit() {
    crypto_unregister_alg(&alg);
    crypto_unregister_scomp(&scomp);
}

} // extern "C"

KI_MODULE_INIT(crypto517_mod_init);
KI_MODULE_EXIT(crypto517_mod_exit);
KI_MODULE_LICENSE("GPL");
KI_MODULE_DESCRIPTION("517 Software Compression Algorithm");
// The four aliases are one object so that they keep this order in the file: the compiler lays
// out separate module-information entries in whatever order it likes.
KI_MODULE_ALIAS("crypto-517-generic\0alias=517-generic\0alias=crypto-517\0alias=517");
