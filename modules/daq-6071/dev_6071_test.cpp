// 6071.ko in the test host: the driver record it registers, and attach and detach of boards of
// 6071-type chips against the tavik stand-ins and their account of claimed I/O ports.

#include "modules/host-abi/tavik.h"
#include "testing/modhost/modhost.h"
#include "testing/modhost/partners/tavik.h"
#include "testing/modhost/partners/module_file.h"
#include "testing/modhost/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using modhost::host;
namespace pt = modhost::partners;
using regions = std::vector<pt::port_region>;

// Loads the driver into a freshly reset host for each test. The boards are made by the tests
// themselves, because each needs its own list of I/O bases.
class Dev6071 : public ::testing::Test {
protected:
    void SetUp() override {
        host().reset();
        pt::tavik().reset();
        auto r = modhost::load(KI_MODULE_FILE_6071);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.init_result, 0);
        mod = std::move(r.mod);
    }
    void TearDown() override {
        // Unloading first means that a driver, allocation or fault seen below has outlived the
        // module.
        if (mod) mod->unload();
        EXPECT_TRUE(pt::tavik().drivers.empty());
        EXPECT_EQ(modhost::live_allocations(), std::vector<std::string>{});
        EXPECT_EQ(host().faults, std::vector<std::string>{});
    }

    // The caller owns the board. A failed attach still yields one, with the error in
    // attach_result, so the tests must check that field and not the pointer.
    std::unique_ptr<pt::tavik_board> attach(const std::vector<s32> &words) {
        auto b = pt::attach_board("6071", words);
        EXPECT_NE(b, nullptr);
        return b;
    }

    // Collects one kind per subdevice in the order of the given bases. Zero marks a chip that was
    // left out and owns no ports.
    std::vector<s32> kinds(const pt::tavik_board &b) {
        std::vector<s32> k;
        for (int i = 0; i < b.dev.subdevice_count; ++i) k.push_back(b.dev.subdevice_table[i].subdevice_kind);
        return k;
    }

    std::unique_ptr<modhost::module> mod;
};

TEST_F(Dev6071, RegistersItsDriverRecord) {
    ASSERT_EQ(pt::tavik().drivers.size(), 1u);
    const tavik_driver_record *d = pt::tavik().drivers[0];
    EXPECT_STREQ(d->name_text, "6071");
    EXPECT_EQ(static_cast<void *>(d->owner_module), mod->symbol("__this_module"));
    // The callbacks are compared with the module's own symbols, which shows that the record points
    // at this driver's code.
    EXPECT_EQ(reinterpret_cast<void *>(d->op_attach), mod->symbol("dev_6071_attach"));
    EXPECT_EQ(reinterpret_cast<void *>(d->op_detach), mod->symbol("dev_6071_detach"));
    EXPECT_EQ(d->op_auto_attach, nullptr);
    EXPECT_EQ(d->board_count, 0u);
    EXPECT_EQ(d->board_names, nullptr);

    auto depends = mod->modinfo().equal_range("depends");
    // An empty range would mean that the key is absent, and its first element could not be read.
    ASSERT_NE(depends.first, depends.second);
    EXPECT_EQ(depends.first->second, "tavik,tavik_6071");
}

// Attach counts words up to the first zero or up to 32, whichever comes first, and makes one
// subdevice for each word counted.
TEST_F(Dev6071, TheFirstZeroWordEndsTheListOfBases) {
    struct row {
        const char *what;
        std::vector<s32> words;
        regions claimed;
    };
    std::vector<s32> full;
    regions all;
    // The bases run from 0x1000 to 0x10F8 in steps of 8. Each chip takes 4 ports, so no two ranges
    // overlap. With all 32 words non-zero, the count ends at its upper bound and not at a zero.
    for (int i = 0; i < 32; ++i) {
        full.push_back(0x1000 + 8 * i);
        all.push_back({u64(0x1000 + 8 * i), 4, "6071"});
    }
    // In the third row the ranges 0x300 to 0x303 and 0x304 to 0x307 touch but do not overlap, so
    // both are granted.
    const row rows[] = {
        {"one chip", {0x300}, {{0x300, 4, "6071"}}},
        {"stops at the first zero", {0x300, 0, 0x310}, {{0x300, 4, "6071"}}},
        {"two chips", {0x300, 0x304}, {{0x300, 4, "6071"}, {0x304, 4, "6071"}}},
        {"all 32 words", full, all},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        auto b = attach(r.words);
        EXPECT_EQ(b->attach_result, 0);
        EXPECT_EQ(b->dev.subdevice_count, int(r.claimed.size()));
        EXPECT_EQ(pt::tavik().regions, r.claimed);
        for (s32 k : kinds(*b)) EXPECT_NE(k, 0);
        // Detaching inside the loop gives the ports back; the next row uses 0x300 again and would
        // otherwise find it taken.
        pt::detach_board(*b);
        EXPECT_EQ(pt::tavik().regions, regions{});
    }
}

TEST_F(Dev6071, NoBaseGivenIsRefusedWithAWarning) {
    auto b = attach({});
    EXPECT_EQ(b->attach_result, -22);
    // The empty list is refused before anything is allocated or any port is requested, so there is
    // nothing to undo.
    EXPECT_EQ(b->dev.subdevice_table, nullptr);
    EXPECT_TRUE(pt::tavik().requested.empty());
    ASSERT_FALSE(host().log.empty());
    EXPECT_EQ(host().log.back().text, "tavik0: no devices specified\n");
    EXPECT_EQ(host().log.back().level, 4);
}

TEST_F(Dev6071, ASubdeviceAllocationFailureIsReturnedWithNothingClaimed) {
    // The injected error strikes after the bases are counted but before the first port is
    // requested. Attach returns it as it is, and no release may follow.
    pt::tavik().fail_alloc_subdevices = -12;
    auto b = attach({0x300, 0x310});
    EXPECT_EQ(b->attach_result, -12);
    EXPECT_EQ(pt::tavik().regions, regions{});
    EXPECT_TRUE(pt::tavik().released.empty());
}

TEST_F(Dev6071, AChipWhosePortsAreTakenIsLeftOutAndKeepsItsOwnersClaim) {
    // The other owner holds 0x310 to 0x317. The chip at 0x312 wants 0x312 to 0x315, which lies
    // inside that range, while its neighbours at 0x300 and 0x320 are clear of it.
    pt::claim_elsewhere(0x310, 8, "serial");
    auto b = attach({0x300, 0x312, 0x320});
    EXPECT_EQ(b->attach_result, 0);
    EXPECT_EQ(kinds(*b)[1], 0);
    EXPECT_NE(kinds(*b)[0], 0);
    EXPECT_NE(kinds(*b)[2], 0);
    EXPECT_EQ(pt::tavik().regions,
              (regions{{0x310, 8, "serial"}, {0x300, 4, "6071"}, {0x320, 4, "6071"}}));

    pt::detach_board(*b);
    // The skipped chip has kind 0, so detach passes over it. Releasing 0x312 would touch ports
    // that belong to the other owner.
    EXPECT_EQ(pt::tavik().released, (std::vector<u64>{0x300, 0x320}));
    EXPECT_EQ(pt::tavik().regions, (regions{{0x310, 8, "serial"}}));
}

TEST_F(Dev6071, BasesOutsideThePortSpaceOrTwiceGivenAreLeftOut) {
    // -4 widens with its sign: no port range starts there.
    auto b = attach({-4, 0x300, 0x300});
    // Left-out chips do not count as an error: attach succeeds with one usable chip out of three.
    EXPECT_EQ(b->attach_result, 0);
    EXPECT_EQ(kinds(*b)[0], 0);
    EXPECT_NE(kinds(*b)[1], 0);
    // The second 0x300 collides with the claim the first one made moments earlier, so the ports
    // are held, and later released, only once.
    EXPECT_EQ(kinds(*b)[2], 0);
    pt::detach_board(*b);
    EXPECT_EQ(pt::tavik().released, (std::vector<u64>{0x300}));
    EXPECT_EQ(pt::tavik().regions, regions{});
}

TEST_F(Dev6071, ARejectedChipFailsTheAttachAndDetachReleasesExactlyWhatIsStillClaimed) {
    // Makes the set-up of the chip at 0x310 fail with -19 after its ports have been claimed.
    // Unlike a refused claim, this ends the whole attach.
    pt::tavik().rejected_chips[0x310] = -19;
    auto b = pt::attach_board("6071", {0x300, 0x310, 0x320});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->attach_result, -19);
    // The rejected chip's ports went back at once; the framework's detach after the failed
    // attach released the first chip's; the third was never claimed.
    EXPECT_EQ(pt::tavik().released, (std::vector<u64>{0x310, 0x300}));
    EXPECT_EQ(pt::tavik().regions, regions{});
    EXPECT_EQ(pt::tavik().requested, (std::vector<u64>{0x300, 0x310}));
}

// ---- the module file

TEST(Dev6071File, ReadelfReadsItWithoutWarningAndFindsTheModuleSections) {
    modhost::partners::expect_module_file(
        KI_MODULE_FILE_6071, {".modinfo", "__versions", ".gnu.linkonce.this_module"},
        {"__param", "__ksymtab", ".init_array"},
        {"license", "vermagic", "name", "intree", "retpoline", "srcversion", "depends"});
}

} // namespace
