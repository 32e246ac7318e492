/*
 * Keeps the algorithms a module registers in one process-wide list, from which a test can find
 * them by implementation name and build transforms. Registrations and removals are logged as
 * events before their outcome is decided, so refused attempts show up too. The codec calls
 * transform no data: they record their arguments and hand back the result and length the test has
 * set beforehand.
 */
#include "testing/modhost/partners/crypto_registry.h"

#include "testing/modhost/modhost.h"

#include <cstdlib>
#include <cstring>

namespace modhost::partners {

crypto_state &crypto() {
    static crypto_state s;
    return s;
}

void crypto_state::reset() { *this = crypto_state{}; }

const registered_alg *find_impl(const std::string &impl_name) {
    for (const auto &a : crypto().algs) {
        const compress_alg_record *base = a.scomp ? &a.scomp->base_alg : a.alg;
        if (impl_name == base->impl_name) return &a;
    }
    return nullptr;
}

transform_record *new_transform(compress_alg_record *alg, int *init_result) {
    usize size = sizeof(transform_record) + alg->context_size;
    auto *tfm = static_cast<transform_record *>(std::calloc(1, size));
    // The algorithm must be set before op_tfm_init runs, because the transform is all that the
    // callback is given.
    tfm->alg = alg;
    *init_result = alg->op_tfm_init ? alg->op_tfm_init(tfm) : 0;
    // The transform comes back even when set-up failed, so the caller reads *init_result and then
    // frees it through free_transform, with run_exit false if op_tfm_exit should not see a
    // half-built context.
    return tfm;
}

void free_transform(transform_record *tfm, bool run_exit) {
    if (run_exit && tfm->alg->op_tfm_exit) tfm->alg->op_tfm_exit(tfm);
    std::free(tfm);
}

namespace {

constexpr int eexist = 17;

void count(const char *name) { count_call(name); }

bool impl_taken(const compress_alg_record *base) {
    return find_impl(base->impl_name) != nullptr;
}

int s_register_alg(compress_alg_record *alg) {
    count("crypto_register_alg");
    crypto().events.push_back(std::string("register alg ") + alg->impl_name);
    // A planned failure is used up by one call: with -12 here, the next registration returns -12
    // and leaves the list alone, and the one after it goes through the normal checks.
    if (int e = crypto().fail_register_alg) {
        crypto().fail_register_alg = 0;
        return e;
    }
    if (impl_taken(alg)) return -eexist;
    crypto().algs.push_back({alg, nullptr});
    return 0;
}

int s_register_scomp(scomp_alg_record *alg) {
    count("crypto_register_scomp");
    crypto().events.push_back(std::string("register scomp ") + alg->base_alg.impl_name);
    if (int e = crypto().fail_register_scomp) {
        crypto().fail_register_scomp = 0;
        return e;
    }
    // Both kinds of algorithm share one set of implementation names, so an scomp whose base name a
    // plain algorithm already holds is refused with -17.
    if (impl_taken(&alg->base_alg)) return -eexist;
    crypto().algs.push_back({&alg->base_alg, alg});
    return 0;
}

// Matches by the address of the record, not by its name: a second record with the same name
// removes nothing and ends in the fault.
void unregister(const char *what, const void *rec, const char *impl) {
    crypto().events.push_back(std::string("unregister ") + what + " " + impl);
    auto &v = crypto().algs;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->alg == rec || it->scomp == rec) {
            v.erase(it);
            return;
        }
    fault(std::string("crypto_unregister_") + what + " of an algorithm not registered");
}

void s_unregister_alg(compress_alg_record *alg) {
    count("crypto_unregister_alg");
    unregister("alg", alg, alg->impl_name);
}

void s_unregister_scomp(scomp_alg_record *alg) {
    count("crypto_unregister_scomp");
    unregister("scomp", alg, alg->base_alg.impl_name);
}

int s_sw517_compress(const u8 *src, u32 src_len, u8 *dst, u32 *dst_len, void *workspace) {
    count("sw517_compress");
    // The incoming length is copied into the record before it is overwritten: with 4096 passed in
    // and codec_output_len at 100, dst_len_given stays 4096 while the caller sees 100.
    crypto().codec_calls.push_back({true, src, src_len, dst, dst_len, *dst_len, workspace});
    *dst_len = crypto().codec_output_len;
    return crypto().codec_result;
}

int s_sw517_decompress(const u8 *src, u32 src_len, u8 *dst, u32 *dst_len) {
    count("sw517_decompress");
    crypto().codec_calls.push_back({false, src, src_len, dst, dst_len, *dst_len, nullptr});
    *dst_len = crypto().codec_output_len;
    return crypto().codec_result;
}

} // namespace

MODHOST_FUNC(crypto_register_alg, s_register_alg);
MODHOST_FUNC(crypto_unregister_alg, s_unregister_alg);
MODHOST_FUNC(crypto_register_scomp, s_register_scomp);
MODHOST_FUNC(crypto_unregister_scomp, s_unregister_scomp);
MODHOST_FUNC(sw517_compress, s_sw517_compress);
MODHOST_FUNC(sw517_decompress, s_sw517_decompress);

} // namespace modhost::partners
