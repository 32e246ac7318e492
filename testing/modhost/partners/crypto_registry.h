#pragma once
// Stand-ins for the host's crypto interface and for the outside 517 codec: a registry of
// compression algorithms that makes transforms and contexts from them the way crypto users
// do, and a codec that records every call it is given.

#include "modules/host-abi/crypto.h"

#include <string>
#include <vector>

namespace modhost::partners {

struct registered_alg {
    compress_alg_record *alg = nullptr;    // the record's own base for synchronous ones
    scomp_alg_record *scomp = nullptr;
};

struct codec_call {
    bool compress;
    const u8 *src;
    u32 src_len;
    u8 *dst;
    u32 *dst_len;
    u32 dst_len_given;
    void *workspace;
    bool operator==(const codec_call &) const = default;
};

struct crypto_state {
    std::vector<registered_alg> algs;
    std::vector<std::string> events;        // "register alg 517-generic", "unregister scomp ..."
    int fail_register_alg = 0;              // nonzero: the next crypto_register_alg returns it
    int fail_register_scomp = 0;
    std::vector<codec_call> codec_calls;
    int codec_result = 0;                   // what the codec returns
    u32 codec_output_len = 0;               // what it stores through dst_len
    void reset();
};
crypto_state &crypto();

const registered_alg *find_impl(const std::string &impl_name);

// A legacy transform of a registered algorithm: context_size bytes after the record, set up by
// the algorithm's op_tfm_init. The result of the set-up is in *init_result.
transform_record *new_transform(compress_alg_record *alg, int *init_result);
// Runs op_tfm_exit when set-up succeeded (or when forced) and frees the transform.
void free_transform(transform_record *tfm, bool run_exit);

} // namespace modhost::partners
