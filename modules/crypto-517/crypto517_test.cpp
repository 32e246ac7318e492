// 517.ko in the test host: both algorithm records, their registration and its failures, and the
// forwarding of every call to the codec with the transform's or the context's workspace.

#include "modules/host-abi/crypto.h"
#include "testing/modhost/modhost.h"
#include "testing/modhost/partners/crypto_registry.h"
#include "testing/modhost/partners/host_services.h"
#include "testing/modhost/partners/module_file.h"
#include "testing/modhost/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using modhost::host;
namespace pt = modhost::partners;

// Each load starts from cleared host, service and registry state. Without this, events and
// injected failures set by one test or table row would still be in force in the next.
void reset_host() {
    host().reset();
    pt::services().reset();
    pt::crypto().reset();
}

// Loads the module for each test and looks up its two algorithm records by implementation name.
// The tests then call the module through the function pointers in those records, as its callers
// would.
class Crypto517 : public ::testing::Test {
protected:
    void SetUp() override {
        reset_host();
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs; that is why
        // TearDown checks mod before using it.
        auto r = modhost::load(KI_MODULE_FILE_517);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.init_result, 0);
        mod = std::move(r.mod);
        const pt::registered_alg *g = pt::find_impl("517-generic");
        const pt::registered_alg *s = pt::find_impl("517-scomp");
        // Both lookups are checked before either result is dereferenced in the next two lines.
        ASSERT_TRUE(g && s);
        alg = g->alg;
        scomp = s->scomp;
    }
    void TearDown() override {
        // The unload comes before the checks, so an algorithm, allocation or fault found below was
        // left over by the module or by the test itself.
        if (mod) mod->unload();
        EXPECT_TRUE(pt::crypto().algs.empty());
        EXPECT_EQ(modhost::live_allocations(), std::vector<std::string>{});
        EXPECT_EQ(host().faults, std::vector<std::string>{});
    }

    // The legacy transform keeps its workspace pointer in the first bytes of its context area. The
    // bytes are copied out instead of reading the area through a cast pointer. After a failed
    // set-up they hold an error marker, so the result must not be dereferenced unchecked.
    void *workspace_of(transform_record *tfm) {
        void *ws;
        std::memcpy(&ws, tfm->context_area, sizeof ws);
        return ws;
    }

    std::unique_ptr<modhost::module> mod;
    compress_alg_record *alg = nullptr;
    scomp_alg_record *scomp = nullptr;
};

// The two records share the algorithm name and the priority and are told apart by implementation
// name. Only the legacy one reserves context space; the other gets its workspace from
// op_alloc_context.
TEST_F(Crypto517, BothRecordsAreRegisteredUnder517AtPriority100) {
    void *self = mod->symbol("__this_module");
    ASSERT_NE(self, nullptr);
    // These events were recorded during the load in SetUp and fix the order: legacy record first.
    EXPECT_EQ(pt::crypto().events,
              (std::vector<std::string>{"register alg 517-generic", "register scomp 517-scomp"}));

    EXPECT_STREQ(alg->alg_name, "517");
    EXPECT_EQ(alg->priority_level, 100);
    EXPECT_EQ(alg->type_flags, 2u);
    // Eight bytes hold exactly one pointer, the one that workspace_of reads.
    EXPECT_EQ(alg->context_size, 8u);
    EXPECT_EQ(static_cast<void *>(alg->owner_module), self);
    EXPECT_TRUE(alg->op_tfm_init && alg->op_tfm_exit && alg->op_compress && alg->op_decompress);

    const compress_alg_record &base = scomp->base_alg;
    EXPECT_STREQ(base.alg_name, "517");
    EXPECT_EQ(base.priority_level, 100);
    EXPECT_EQ(base.type_flags, 0u);
    EXPECT_EQ(base.context_size, 0u);
    EXPECT_EQ(static_cast<void *>(base.owner_module), self);
    // The embedded base record leaves the four legacy callbacks null, because the calls go through
    // the outer record's own pointers, checked next.
    EXPECT_FALSE(base.op_tfm_init || base.op_tfm_exit || base.op_compress || base.op_decompress);
    EXPECT_TRUE(scomp->op_alloc_context && scomp->op_free_context && scomp->op_compress &&
                scomp->op_decompress);
}

// Unloading follows the order of registration, not its reverse.
TEST_F(Crypto517, UnloadUnregistersTheLegacyRecordFirst) {
    // Drops the two register events from SetUp, so that the comparison sees only what unloading
    // adds.
    pt::crypto().events.clear();
    mod->unload();
    EXPECT_EQ(pt::crypto().events,
              (std::vector<std::string>{"unregister alg 517-generic", "unregister scomp 517-scomp"}));
}

TEST_F(Crypto517, ModuleInformationNamesTheCodecModulesAndAliases) {
    const auto &info = mod->modinfo();
    // A key can occur several times, as the alias key does, so every value under it is gathered
    // instead of just the first.
    auto values = [&](const std::string &key) {
        std::vector<std::string> v;
        for (auto [it, end] = info.equal_range(key); it != end; ++it) v.push_back(it->second);
        return v;
    };
    EXPECT_EQ(values("description"), std::vector<std::string>{"517 Software Compression Algorithm"});
    EXPECT_EQ(values("depends"), std::vector<std::string>{"517_decompress,517_compress"});
    EXPECT_EQ(values("name"), std::vector<std::string>{"517"});
    EXPECT_EQ(values("alias"),
              (std::vector<std::string>{"crypto-517-generic", "517-generic", "crypto-517", "517"}));
}

// A plain TEST, because the fixture insists on a successful load. A refused legacy record ends the
// load before the second is tried; a refused second record makes the module take the legacy one
// back.
TEST(Crypto517Load, AFailedRegistrationFailsTheLoadAndLeavesNothingRegistered) {
    struct row {
        const char *what;
        int alg_error, scomp_error;
        std::vector<std::string> events;
    };
    const row rows[] = {
        {"legacy record refused", -17, 0, {"register alg 517-generic"}},
        {"synchronous record refused", 0, -12,
         {"register alg 517-generic", "register scomp 517-scomp", "unregister alg 517-generic"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        reset_host();
        pt::crypto().fail_register_alg = r.alg_error;
        pt::crypto().fail_register_scomp = r.scomp_error;
        auto res = modhost::load(KI_MODULE_FILE_517);
        // At most one error is set in a row, so this picks the injected one: -17 in the first row
        // and -12 in the second. The load must pass it on unchanged.
        EXPECT_EQ(res.init_result, r.alg_error ? r.alg_error : r.scomp_error);
        EXPECT_TRUE(pt::crypto().algs.empty());
        EXPECT_EQ(pt::crypto().events, r.events);
        EXPECT_EQ(host().faults, std::vector<std::string>{});
    }
}

TEST_F(Crypto517, EachTransformAndContextOwnsAWorkspace) {
    // Starting from 1 shows that the 0 expected below was really stored by the set-up and is not a
    // leftover.
    int init = 1;
    transform_record *a = pt::new_transform(alg, &init);
    EXPECT_EQ(init, 0);
    transform_record *b = pt::new_transform(alg, &init);
    EXPECT_EQ(init, 0);
    // The transform argument is null here and in the other context calls, so these callbacks must
    // work without reading it.
    void *ctx = scomp->op_alloc_context(nullptr);
    // A failed allocation comes back as an error value inside the pointer, not as null, so a null
    // check would miss it.
    ASSERT_FALSE(ki_is_err(ctx));

    EXPECT_NE(workspace_of(a), workspace_of(b));
    // One block of 61440 bytes (60 KiB) for each of the two transforms and one for the context,
    // with the same flags.
    EXPECT_EQ(pt::services().large_allocations,
              (std::vector<std::pair<usize, u32>>{{61440, 0xcc0}, {61440, 0xcc0}, {61440, 0xcc0}}));

    scomp->op_free_context(nullptr, ctx);
    pt::free_transform(a, true);
    pt::free_transform(b, true);
    // Checked while the module is still loaded, which shows that the three release calls freed the
    // blocks and not the unload.
    EXPECT_EQ(modhost::live_allocations(), std::vector<std::string>{});
}

TEST_F(Crypto517, NoMemoryForAWorkspaceIsMinus12) {
    // Zero lets no further allocation succeed, so both the transform's and the context's workspace
    // fail. The limit is lifted with -1 before the results are examined.
    host().fail_allocations_after = 0;
    int init = 0;
    transform_record *tfm = pt::new_transform(alg, &init);
    void *ctx = scomp->op_alloc_context(nullptr);
    host().fail_allocations_after = -1;

    // The legacy path reports the failure as the return value of its set-up, while the context
    // path below returns it encoded in the pointer.
    EXPECT_EQ(init, -12);
    EXPECT_EQ(ki_ptr_err(workspace_of(tfm)), -12);  // the error marker stays in the context
    EXPECT_EQ(ki_ptr_err(ctx), -12);
    // A tear-down after the failed set-up leaves the marker alone.
    pt::free_transform(tfm, true);
    EXPECT_EQ(host().faults, std::vector<std::string>{});
}

TEST_F(Crypto517, BothInterfacesForwardTheSameArgumentsDifferingOnlyInTheWorkspace) {
    int init = 0;
    transform_record *tfm = pt::new_transform(alg, &init);
    void *ctx = scomp->op_alloc_context(nullptr);
    u8 src[64] = {1, 2, 3}, dst[128] = {};
    // Each call has its own length variable. With a shared one the second call would start from
    // the 17 written by the first, not from 128.
    u32 dlen_a = sizeof dst, dlen_b = sizeof dst;
    pt::crypto().codec_result = -28;
    pt::crypto().codec_output_len = 17;

    // The codec's error must reach the caller unchanged, and the output length of 17 is delivered
    // along with it.
    EXPECT_EQ(alg->op_compress(tfm, src, sizeof src, dst, &dlen_a), -28);
    EXPECT_EQ(scomp->op_compress(nullptr, src, sizeof src, dst, &dlen_b, ctx), -28);
    EXPECT_EQ(dlen_a, 17u);
    EXPECT_EQ(dlen_b, 17u);
    ASSERT_EQ(pt::crypto().codec_calls.size(), 2u);
    // These are copies, because the fields that differ are blanked below before the comparison.
    pt::codec_call via_alg = pt::crypto().codec_calls[0], via_scomp = pt::crypto().codec_calls[1];
    EXPECT_EQ(via_alg.workspace, workspace_of(tfm));
    EXPECT_EQ(via_scomp.workspace, ctx);
    EXPECT_EQ(via_alg.dst_len, &dlen_a);
    EXPECT_EQ(via_scomp.dst_len, &dlen_b);
    // The workspace and the length pointer have been checked one by one above. Blanking them lets
    // a single comparison cover all the remaining fields.
    via_alg.workspace = via_scomp.workspace = nullptr;
    via_alg.dst_len = via_scomp.dst_len = nullptr;
    EXPECT_EQ(via_alg, via_scomp);
    // The 128 is the capacity recorded on entry, before the codec replaced it with 17.
    EXPECT_EQ(via_alg, (pt::codec_call{true, src, 64, dst, nullptr, 128, nullptr}));

    // Both workspaces have to go back before TearDown, which expects no live allocation.
    scomp->op_free_context(nullptr, ctx);
    pt::free_transform(tfm, true);
}

// Decompression needs no workspace: even when a context is passed in, the codec call is recorded
// with a null one.
TEST_F(Crypto517, DecompressionForwardsWithoutAWorkspace) {
    int init = 0;
    transform_record *tfm = pt::new_transform(alg, &init);
    void *ctx = scomp->op_alloc_context(nullptr);
    u8 src[10] = {}, dst[300] = {};
    u32 dlen = sizeof dst;
    pt::crypto().codec_result = 0;
    pt::crypto().codec_output_len = 250;

    EXPECT_EQ(alg->op_decompress(tfm, src, 10, dst, &dlen), 0);
    EXPECT_EQ(dlen, 250u);
    // A different capacity for the second call tells the two records apart, since both carry the
    // same length pointer: the first shows 300, the second 40.
    dlen = 40;
    pt::crypto().codec_result = -22;
    EXPECT_EQ(scomp->op_decompress(nullptr, src, 10, dst, &dlen, ctx), -22);
    EXPECT_EQ(pt::crypto().codec_calls,
              (std::vector<pt::codec_call>{{false, src, 10, dst, &dlen, 300, nullptr},
                                           {false, src, 10, dst, &dlen, 40, nullptr}}));

    scomp->op_free_context(nullptr, ctx);
    pt::free_transform(tfm, true);
}

// ---- the module file

TEST(Crypto517File, ReadelfReadsItWithoutWarningAndFindsTheModuleSections) {
    modhost::partners::expect_module_file(
        KI_MODULE_FILE_517, {".modinfo", "__versions", ".gnu.linkonce.this_module"},
        {"__param", "__ksymtab", ".init_array"},
        {"license", "vermagic", "name", "intree", "retpoline", "srcversion", "depends", "description",
         "alias"});
}

} // namespace
