// dummy.ko in the test host: the link kind and its initial devices, creation requests through
// the kind, transmission counted per processor and summed, and the device operations.

#include "modules/host-abi/rtnl.h"
#include "testing/modhost/internal.h"
#include "testing/modhost/modhost.h"
#include "testing/modhost/net.h"
#include "testing/modhost/partners/link_registry.h"
#include "testing/modhost/partners/module_file.h"
#include "testing/modhost/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using modhost::host;
namespace pt = modhost::partners;
using names = std::vector<std::string>;

// The calling thread is put back on processor 0, which the transmit counters depend on.
void reset_host() {
    host().reset();
    modhost::net().reset();
    pt::links().reset();
    pt::enter_cpu(0);
}

// Meant to be called after the module has been unloaded or has failed to load: no kind, device,
// lock, allocation or fault may remain. Tests that add foreign devices must delete them first.
void expect_clean() {
    EXPECT_TRUE(pt::links().kinds.empty());
    EXPECT_EQ(pt::netdev_names(), names{});
    EXPECT_FALSE(pt::links().rtnl_held || pt::links().pernet_held);
    EXPECT_EQ(modhost::live_allocations(), names{});
    EXPECT_EQ(host().faults, names{});
}

// Unlike a fixture that loads in SetUp, this one leaves loading to the tests, since they need
// different parameters or must prepare host state beforehand.
class Dummy : public ::testing::Test {
protected:
    void load(const std::string &args = "") {
        auto r = modhost::load(KI_MODULE_FILE_dummy, args);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.init_result, 0);
        mod = std::move(r.mod);
    }
    void SetUp() override { reset_host(); }
    void TearDown() override {
        if (mod) mod->unload();
        expect_clean();
    }

    template <typename F> F *sym(const char *name) { return reinterpret_cast<F *>(mod->symbol(name)); }

    // Builds a packet and hands it to the driver's transmit function, which takes ownership and
    // frees it; the caller must not touch it afterwards.
    static int send(netdev *dev, unsigned length, u8 tx_flags = 0) {
        sk_buff *skb = modhost::make_skb(std::vector<u8>(length, 0xAB), tx_flags);
        return dev->op_table->op_xmit(skb, dev);
    }

    std::unique_ptr<modhost::module> mod;
};

TEST_F(Dummy, LoadingRegistersTheKindAndOneDeviceUnderTheLocks) {
    load();
    ASSERT_EQ(pt::links().kinds.size(), 1u);
    const link_kind_ops *k = pt::links().kinds[0];
    EXPECT_STREQ(k->kind_name, "dummy");
    EXPECT_EQ(reinterpret_cast<void *>(k->op_setup), mod->symbol("dummy_setup"));
    EXPECT_EQ(reinterpret_cast<void *>(k->op_validate), mod->symbol("dummy_validate"));
    EXPECT_EQ(k->priv_size, 0u);
    EXPECT_EQ(k->op_newlink, nullptr);
    EXPECT_EQ(k->op_dellink, nullptr);

    EXPECT_EQ(pt::netdev_names(), names{"dummy0"});
    // The order matters: the semaphore is taken outside the rtnl lock, the kind is registered
    // before its first device, and the locks are released in reverse.
    EXPECT_EQ(pt::links().events,
              (names{"down_write", "rtnl_lock", "register kind dummy", "register_netdevice",
                     "cond_resched", "rtnl_unlock", "up_write"}));
}

TEST_F(Dummy, TheFirstDeviceTakesTheFirstFreeNumber) {
    // Occupies dummy0 before the load, so that the name pattern has to resolve to dummy1.
    pt::add_plain_device("dummy0");
    load();
    EXPECT_EQ(pt::netdev_names(), (names{"dummy0", "dummy1"}));
    // The plain device does not belong to the kind, so unloading would leave it behind and fail
    // the final check.
    pt::delete_link(pt::find_netdev("dummy0"));
}

// The count governs only the initial devices. With 0 or -2 the creation loop never runs, yet the
// kind is registered and can still serve requests.
TEST_F(Dummy, NumdummiesSetsHowManyDevicesLoadingCreates) {
    struct row {
        const char *args;
        names devices;
    };
    const row rows[] = {
        {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
        {"numdummies=0", {}},
        {"numdummies=-2", {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args);
        reset_host();
        load(r.args);
        EXPECT_EQ(pt::links().kinds.size(), 1u);
        EXPECT_EQ(pt::netdev_names(), r.devices);
        // Each row unloads and checks for itself, because the next one loads the module anew.
        mod->unload();
        expect_clean();
    }
}

TEST_F(Dummy, ModuleInformationCarriesTheAliasAndTheParameter) {
    load();
    const auto &info = mod->modinfo();
    // Returns the first value of a key, or a marker text if the key is absent, so that a missing
    // key fails the comparison instead of reading past the end.
    auto one = [&](const char *key) {
        auto [it, end] = info.equal_range(key);
        return it == end ? std::string("(absent)") : it->second;
    };
    EXPECT_EQ(one("alias"), "rtnl-link-dummy");
    EXPECT_EQ(one("parm"), "numdummies:Number of dummy pseudo devices");
    EXPECT_EQ(one("parmtype"), "numdummies:int");
    EXPECT_EQ(one("depends"), "");
}

TEST_F(Dummy, SetupPreparesAnEthernetDeviceThatDropsEverything) {
    // Set before loading, because the address of dummy0 is drawn during the load.
    pt::links().random_bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
    load();
    netdev *dev = pt::find_netdev("dummy0");
    ASSERT_NE(dev, nullptr);

    // The flags are tested through masks, since the Ethernet defaults may set further bits.
    EXPECT_EQ(dev->private_flags & 0x88000, 0x88000u);
    EXPECT_EQ(dev->free_on_unregister, 1);
    EXPECT_EQ(dev->iface_flags & iff_noarp, iff_noarp);
    EXPECT_EQ(dev->iface_flags & iff_multicast, 0u);
    EXPECT_EQ(dev->iface_flags & iff_broadcast, iff_broadcast);  // from the Ethernet defaults
    // The Ethernet header: two 6-byte addresses and a 2-byte type, taken over from the defaults.
    EXPECT_EQ(dev->hard_header_len, 14);
    EXPECT_EQ(dev->feature_bits, 0x64FDD1069ull);
    EXPECT_EQ(dev->hw_feature_bits, dev->feature_bits);
    EXPECT_EQ(dev->encap_feature_bits, dev->feature_bits);
    EXPECT_EQ(dev->mtu_floor, 0u);
    EXPECT_EQ(dev->mtu_ceiling, 0u);
    // Only the first byte changes: 0x01 loses its group bit and gains the local bit, giving 0x02.
    const u8 want_addr[6] = {0x02, 0x23, 0x45, 0x67, 0x89, 0xAB};
    EXPECT_EQ(std::memcmp(dev->station_addr, want_addr, 6), 0);
    EXPECT_EQ(dev->addr_origin, 1);
    EXPECT_EQ(dev->link_kind, pt::links().kinds[0]);
    // The counters and the lock key are set by the init callback, not by setup, so these two
    // checks also show that registration ran it.
    EXPECT_NE(dev->cpu_counters, nullptr);
    EXPECT_EQ(dev->tx_busylock_key, mod->symbol("qdisc_tx_busylock_key"));

    const netdev_op_table *ops = dev->op_table;
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_init), mod->symbol("dummy_dev_init"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_uninit), mod->symbol("dummy_dev_uninit"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_xmit), mod->symbol("dummy_xmit"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_rx_mode), mod->symbol("set_multicast_list"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_stats64), mod->symbol("dummy_get_stats64"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_carrier), mod->symbol("dummy_change_carrier"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_set_address), modhost::standin_address("eth_mac_addr"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->op_check_address), modhost::standin_address("eth_validate_addr"));
    EXPECT_FALSE(ops->op_open || ops->op_stop || ops->op_change_mtu || ops->op_tx_timeout ||
                 ops->op_stats || ops->op_poll || ops->op_change_rx_flags);
    const tool_op_table *tools = dev->tool_op_table;
    EXPECT_EQ(reinterpret_cast<void *>(tools->op_driver_info), mod->symbol("dummy_get_drvinfo"));
    EXPECT_EQ(reinterpret_cast<void *>(tools->op_timestamp_info),
              modhost::standin_address("ethtool_op_get_ts_info"));
    EXPECT_EQ(tools->op_link_state, nullptr);
}

// The length is checked first, then the address. With the 4-byte header, five and seven bytes give
// attribute lengths of 9 and 11 instead of 10. The group address fails because the lowest bit of
// its first byte is set.
TEST_F(Dummy, CreationRequestsAreCheckedForTheirAddress) {
    load();
    struct row {
        const char *what;
        std::vector<u8> address;
        int result;
    };
    const row rows[] = {
        {"five bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, -22},
        {"seven bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, -22},
        {"group address", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -99},
        {"all zero", {0, 0, 0, 0, 0, 0}, -99},
        {"unicast", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // A start value of 1 matches no expected result, so the request must have written its own.
        int err = 1;
        netdev *dev = pt::create_link("dummy", &r.address, &err);
        EXPECT_EQ(err, r.result);
        EXPECT_EQ(dev != nullptr, r.result == 0);
        if (dev) {
            // The requested address has to replace the random one that setup stored earlier.
            EXPECT_EQ(std::memcmp(dev->station_addr, r.address.data(), 6), 0);
        }
    }
    // Of the five requests just the valid one left a device; dummy0 dates from the load.
    EXPECT_EQ(pt::netdev_names(), (names{"dummy0", "dummy1"}));
}

TEST_F(Dummy, ACreationWithoutAnAddressGetsARandomLocalUnicastOne) {
    load();
    // Changed after the load, so these bytes go to the new device. 0xFF becomes 0xFE: the group
    // bit is cleared, and the local bit was already set.
    pt::links().random_bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    int err = 1;
    netdev *dev = pt::create_link("dummy", nullptr, &err);
    ASSERT_EQ(err, 0);
    const u8 want[6] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(dev->station_addr, want, 6), 0);
    EXPECT_EQ(std::string(dev->name), "dummy1");
    pt::delete_link(dev);
    EXPECT_EQ(pt::netdev_names(), names{"dummy0"});
}

// Sends five packets, one of them asking for a software timestamp, and checks the totals, the way
// each was freed and the timestamp calls.
TEST_F(Dummy, EveryPacketIsCountedAndFreed) {
    load();
    netdev *dev = pt::find_netdev("dummy0");
    // These four add up to 10616 bytes; the flagged packet of 100 brings the total to 10716. The
    // transmit function applies no length limit, so 9000 is counted like the rest.
    const unsigned lengths[] = {60, 1514, 42, 9000};
    u64 total = 0;
    for (unsigned len : lengths) {
        EXPECT_EQ(send(dev, len), 0);
        total += len;
    }
    EXPECT_EQ(send(dev, 100, tx_flag_sw_timestamp), 0);
    total += 100;

    stats64_record st;
    // The fill pattern makes any write to a field other than the two totals visible in the
    // comparison below.
    std::memset(&st, 0x5A, sizeof st);
    dev->op_table->op_stats64(dev, &st);
    EXPECT_EQ(st.tx_packet_total, 5u);
    EXPECT_EQ(st.tx_byte_total, total);
    stats64_record untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    // Puts the pattern back into the two fields that were meant to change; after that the whole
    // record must equal the untouched one.
    st.tx_packet_total = untouched.tx_packet_total;
    st.tx_byte_total = untouched.tx_byte_total;
    EXPECT_EQ(std::memcmp(&st, &untouched, sizeof st), 0);

    EXPECT_EQ(modhost::net().freed_reasons, (std::vector<int>{1, 1, 1, 1, 1}));
    // The clone call is made for each of the five packets, whereas the software timestamp is taken
    // just for the one that carries the flag.
    EXPECT_EQ(modhost::net().tx_timestamp_clones, 5);
    EXPECT_EQ(modhost::net().tx_timestamps, 1);
}

// Four threads, each on its own processor, send through the same device at once. No count may be
// lost although the driver takes no lock.
TEST_F(Dummy, CountersOfSeveralProcessorsSumUp) {
    load();
    netdev *dev = pt::find_netdev("dummy0");
    constexpr int threads = 4, packets = 2000;
    // The packets are built beforehand, so the workers do nothing but transmit. Each thread has
    // its own length, 64 to 67 bytes, so that counts landing on the wrong processor would show in
    // the byte totals.
    std::vector<sk_buff *> skbs[threads];
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < packets; ++i) skbs[t].push_back(modhost::make_skb(std::vector<u8>(64 + t)));

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // The workers use processors 1 to 4. Processor 0 belongs to the main thread, and its
            // counters must stay at zero.
            pt::enter_cpu(t + 1);
            for (sk_buff *skb : skbs[t]) dev->op_table->op_xmit(skb, dev);
        });
    // The counters may be read only once all the writers have finished.
    for (auto &w : workers) w.join();

    auto *counters = static_cast<cpu_tx_counters *>(dev->cpu_counters);
    u64 want_bytes = 0;
    for (int t = 0; t < threads; ++t) {
        const cpu_tx_counters *c = pt::per_cpu(counters, t + 1);
        // For the last thread this means 2000 packets of 67 bytes, or 134000 bytes.
        EXPECT_EQ(c->sent_packets, u64(packets)) << t;
        EXPECT_EQ(c->sent_bytes, u64(packets) * (64 + t)) << t;
        want_bytes += c->sent_bytes;
    }
    EXPECT_EQ(pt::per_cpu(counters, 0)->sent_packets, 0u);
    stats64_record st{};
    dev->op_table->op_stats64(dev, &st);
    // Across the four processors that makes 8000 packets and 2000 × 262 = 524000 bytes.
    EXPECT_EQ(st.tx_packet_total, u64(threads * packets));
    EXPECT_EQ(st.tx_byte_total, want_bytes);
}

TEST_F(Dummy, CarrierAndDriverInformation) {
    load();
    netdev *dev = pt::find_netdev("dummy0");
    // Switched off first and then on, so that each call has to change the state.
    EXPECT_EQ(dev->op_table->op_carrier(dev, false), 0);
    EXPECT_EQ(dev->carrier_ok, 0u);
    EXPECT_EQ(dev->op_table->op_carrier(dev, true), 0);
    EXPECT_EQ(dev->carrier_ok, 1u);

    driver_info_record info;
    // With the record filled beforehand, a missing terminating zero would make the name compare
    // unequal.
    std::memset(&info, 0x7E, sizeof info);
    dev->tool_op_table->op_driver_info(dev, &info);
    EXPECT_STREQ(info.driver_name_text, "dummy");
    dev->op_table->op_rx_mode(dev);  // nothing to do
}

// Three devices of the kind exist by then, two from the load and one from a request. Unloading
// removes all of them and leaves the unrelated eth0 alone.
TEST_F(Dummy, UnloadingDeletesEveryDeviceOfTheKind) {
    load("numdummies=2");
    int err = 1;
    pt::create_link("dummy", nullptr, &err);
    ASSERT_EQ(err, 0);
    pt::add_plain_device("eth0");
    mod->unload();
    EXPECT_EQ(pt::netdev_names(), names{"eth0"});
    // Not the module's to delete, so the test removes it before the final check.
    pt::delete_link(pt::find_netdev("eth0"));
}

// Makes the load fail at different steps and expects the injected error as its result, with
// nothing left behind. In each limit, -1 means no limit, and any other number is how many calls
// succeed before the next one fails.
TEST(DummyLoad, FailuresUndoEverythingAndFailTheLoad) {
    struct row {
        const char *what;
        const char *args;
        int kind_error, allocations_ok, registers_ok, result;
    };
    // Allocations per device, in order: the device record, its per-CPU counters.
    const row rows[] = {
        {"kind refused", "", -17, -1, -1, -17},
        {"no memory for the second device", "numdummies=3", 0, 2, -1, -12},
        {"no memory for the first device's counters", "", 0, 1, -1, -12},
        {"the third device's registration refused", "numdummies=3", 0, -1, 2, -17},
    };
    // With two allocations allowed, the first device gets its record and counters, and the second
    // device's record fails. With one, the counters of the first fail inside its registration.
    // With two registrations allowed, dummy0 and dummy1 exist when the third is refused and must
    // be deleted again.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        reset_host();
        pt::links().fail_kind_register = r.kind_error;
        pt::links().fail_register_after = r.registers_ok;
        host().fail_allocations_after = r.allocations_ok;
        auto res = modhost::load(KI_MODULE_FILE_dummy, r.args);
        // Lifted before the checks, so that the limit affects nothing but the load.
        host().fail_allocations_after = -1;
        EXPECT_EQ(res.init_result, r.result);
        expect_clean();
    }
}

// ---- the module file

TEST(DummyFile, ReadelfReadsItWithoutWarningAndFindsTheModuleSections) {
    auto image = modhost::partners::expect_module_file(
        KI_MODULE_FILE_dummy, {".modinfo", "__versions", "__param", ".gnu.linkonce.this_module"},
        {"__ksymtab", "__kcrctab", ".init_array"},
        {"license", "vermagic", "name", "intree", "retpoline", "srcversion", "depends", "alias",
         "parm", "parmtype"});
    auto param = modhost::testing::find_section(image, "__param");
    // A parameter record takes 40 bytes, so this size means exactly one parameter.
    ASSERT_EQ(param.size, 40u);
    u16 perm;
    // The permission word follows three 8-byte pointers, hence offset 24.
    std::memcpy(&perm, image.data() + param.offset + 24, sizeof perm);
    EXPECT_EQ(perm, 0u);  // not visible at run time
}

} // namespace
