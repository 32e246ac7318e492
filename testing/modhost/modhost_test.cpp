// The test host on its fixture module: a real signed file, loaded, run and refused.

#include "testing/modhost/modhost.h"
#include "testing/modhost/net.h"
#include "testing/modhost/test_support.h"

#include "modules/host-abi/format.h"
#include "modules/host-abi/symbols.h"

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <chrono>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <unistd.h>

namespace {

using namespace modhost;
using modhost::testing::find_in_section;
using modhost::testing::find_section;
using modhost::testing::sign;
using modhost::testing::unsigned_image;

const char *hello_path = KI_MODULE_FILE_hello;

// Answers reads of base+1 with the last byte written to base, inverted, and notes whether
// interrupts were masked at the write.
struct echo_device : port_device {
    u8 last = 0;
    bool masked_at_write = false;
    u32 port_in(u16, int) override { return u8(~last); }
    void port_out(u16, u32 v, int) override {
        last = u8(v);
        masked_at_write = !irqs_enabled();
    }
};

class ModhostTest : public ::testing::Test {
protected:
    echo_device echo;
    void SetUp() override {
        host().reset();
        attach_ports(0x300, 2, &echo);
    }
    void TearDown() override { detach_ports(&echo); }
};

TEST_F(ModhostTest, LoadsRunsAndUnloadsCleanly) {
    load_result r = load(hello_path, "level=7");
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.mod);
    // init ran with the parameter set, its port write reached the device and the reply came back
    EXPECT_EQ(echo.last, 7);
    auto value = r.mod->exported_fn<int()>("hello_value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 7 * 256 + u8(~7));
    ASSERT_EQ(host().log.size(), 1u);
    EXPECT_EQ(host().log[0].level, 6);
    EXPECT_EQ(host().log[0].text, "hello: level 7\n");
    EXPECT_EQ(live_allocations().size(), 1u);
    r.mod->unload();
    EXPECT_TRUE(live_allocations().empty());
    EXPECT_TRUE(host().faults.empty());
}

TEST_F(ModhostTest, ReportsWhatCleanupLeftBehind) {
    load_result r = load(hello_path, "leak=1");
    ASSERT_EQ(r.error, "");
    r.mod->unload();
    ASSERT_EQ(live_allocations().size(), 1u);
    EXPECT_EQ(live_allocations()[0], "kmalloc(64)");
    release_leftovers();
    EXPECT_TRUE(live_allocations().empty());
}

TEST_F(ModhostTest, TrapsInterruptMaskingAndPortIo) {
    load_result r = load(hello_path);
    ASSERT_EQ(r.error, "");
    auto exchange = r.mod->exported_fn<int(u16, u8)>("hello_exchange");
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange(0x300, 0x3C), 0xC3);
    EXPECT_TRUE(echo.masked_at_write);
    EXPECT_TRUE(irqs_enabled());
}

// A relocated module's code and read-only data are mapped without write access, as a host maps
// them: a module writing there faults. Its writable data stays writable.
TEST_F(ModhostTest, TextAndReadOnlyDataRefuseWrites) {
    load_result r = load(hello_path, "level=4");
    ASSERT_EQ(r.error, "");
    auto poke = r.mod->exported_fn<void(u8 *, u8)>("hello_poke");
    ASSERT_NE(poke, nullptr);
    poke(r.mod->section(".data").addr, 9);   // `level`, the only variable there
    EXPECT_EQ(r.mod->exported_fn<int()>("hello_value")(), 9 * 256 + u8(~4));
    for (const char *name : {".text", ".rodata", ".rodata.str1.1", "__ksymtab", "__param", ".modinfo"}) {
        SCOPED_TRACE(name);
        u8 *at = r.mod->section(name).addr;
        ASSERT_NE(at, nullptr);
        EXPECT_DEATH(poke(at, 0), "module faulted at 0x[0-9a-f]+ \\(opcode [0-9a-f]+\\) on access to");
    }
}

// Each thread is a processor with its own interrupt flag: one that holds a lock with interrupts
// saved leaves the others' flags alone, and their cli / sti leave its flag alone.
TEST_F(ModhostTest, EveryThreadHasItsOwnInterruptFlag) {
    load_result r = load(hello_path);
    ASSERT_EQ(r.error, "");
    auto exchange = r.mod->exported_fn<int(u16, u8)>("hello_exchange");
    auto lock = host_function<unsigned long(spinlock *)>("_raw_spin_lock_irqsave");
    auto unlock = host_function<void(spinlock *, unsigned long)>("_raw_spin_unlock_irqrestore");
    spinlock l{0};
    std::latch held(1), go_on(1);
    bool off_while_held = false, off_after_others_sti = false;
    std::thread other([&] {
        unsigned long flags = lock(&l);
        off_while_held = !irqs_enabled();
        held.count_down();
        go_on.wait();
        off_after_others_sti = !irqs_enabled();
        unlock(&l, flags);
    });
    held.wait();
    EXPECT_TRUE(irqs_enabled());
    auto holder = lock_holder_of(&l);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->thread, other.get_id());
    EXPECT_TRUE(holder->irqsave);
    EXPECT_FALSE(held_by_this_thread(&l));
    EXPECT_EQ(exchange(0x300, 0x3C), 0xC3);   // cli, port exchange, sti on this thread
    EXPECT_TRUE(echo.masked_at_write);
    EXPECT_TRUE(irqs_enabled());
    go_on.count_down();
    other.join();
    EXPECT_TRUE(off_while_held);
    EXPECT_TRUE(off_after_others_sti);
    EXPECT_FALSE(lock_holder_of(&l));
    EXPECT_EQ(l.raw, 0u);
    EXPECT_TRUE(host().faults.empty());
}

// The lock stand-in is a lock: another thread waits for it, and only its holder releases it.
TEST_F(ModhostTest, LockWaitsForItsHolderAndOnlyTheHolderReleasesIt) {
    auto lock = host_function<void(spinlock *)>("_raw_spin_lock");
    auto unlock = host_function<void(spinlock *)>("_raw_spin_unlock");
    spinlock l{0};
    lock(&l);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        lock(&l);
        taken = true;
        unlock(&l);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    unlock(&l);
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(host().faults.empty());

    lock(&l);
    std::thread([&] { unlock(&l); }).join();
    ASSERT_EQ(host().faults.size(), 1u);
    EXPECT_EQ(host().faults[0], "_raw_spin_unlock: lock held by another thread");
    lock(&l);
    lock(&l);
    ASSERT_EQ(host().faults.size(), 2u);
    EXPECT_EQ(host().faults[1], "_raw_spin_lock: lock already held (a deadlock on the host)");
    unlock(&l);
}

// Transmit paths on several processors reach the time-stamp stand-ins at once; none is lost.
TEST_F(ModhostTest, TimestampCountsAddUpAcrossThreads) {
    net().reset();
    auto clone = host_function<void(sk_buff *)>("skb_clone_tx_timestamp");
    auto stamp = host_function<void(sk_buff *, void *)>("skb_tstamp_tx");
    constexpr int threads = 4, calls = 100000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                clone(nullptr);
                stamp(nullptr, nullptr);
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(net().tx_timestamp_clones, threads * calls);
    EXPECT_EQ(net().tx_timestamps, threads * calls);
}

TEST_F(ModhostTest, ExportsCarryTheirChecksums) {
    load_result r = load(hello_path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.mod->export_crc("hello_value"), kmod::abi_find("hello_value")->crc);
    EXPECT_EQ(r.mod->export_crc("hello_exchange"), kmod::abi_find("hello_exchange")->crc);
    EXPECT_EQ(r.mod->exported("hello_init"), nullptr);
    auto info = r.mod->modinfo();
    EXPECT_EQ(info.find("name")->second, "hello");
    EXPECT_EQ(info.find("srcversion")->second.size(), 23u);
}

TEST_F(ModhostTest, FailedInitIsNotFollowedByCleanup) {
    load_result r = load(hello_path, "level=-16");
    EXPECT_FALSE(r.mod);
    EXPECT_EQ(r.init_result, -16);
    EXPECT_EQ(r.error, "init_module failed: -16");
    EXPECT_TRUE(live_allocations().empty());
}

TEST_F(ModhostTest, RefusesEachCorruptedCopyWithoutPartialLoad) {
    std::vector<u8> image = unsigned_image(modhost::testing::read_file(hello_path));
    // the pristine copy, signed again, still loads: the corruptions alone cause the refusals
    {
        load_result ok = load_bytes(sign(image));
        ASSERT_EQ(ok.error, "");
    }
    for (const auto &c : modhost::testing::corruptions("hello", "kfree")) {
        SCOPED_TRACE(c.what);
        host().reset();
        echo.last = 0;
        load_result r = load_bytes(c.make(image, "hello", "kfree"));
        EXPECT_FALSE(r.mod);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        // nothing of the module ran and nothing stayed
        EXPECT_EQ(echo.last, 0);
        EXPECT_TRUE(host().log.empty());
        EXPECT_TRUE(live_allocations().empty());
    }
}

TEST_F(ModhostTest, RefusesBadLoadArguments) {
    const struct {
        const char *args, *message;
    } rows[] = {
        {"nosuch=1", "unknown parameter 'nosuch'"},
        {"level=x", "invalid value 'x' for parameter 'level'"},
        {"level=99999999999", "invalid value"},
        {"level", "malformed load argument"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args);
        load_result r = load(hello_path, row.args);
        EXPECT_FALSE(r.mod);
        EXPECT_NE(r.error.find(row.message), std::string::npos) << r.error;
        EXPECT_EQ(echo.last, 0);
    }
}

TEST_F(ModhostTest, RefusesAnotherSigner) {
    // a certificate that did not sign the module: the file is refused
    // A directory of this process's own: other build trees may run this test at the same time.
    const std::string dir = ::testing::TempDir() + "/modhost-test." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string cmd = "openssl req -new -x509 -newkey rsa:2048 -nodes -days 1 -batch -subj /CN=other/ -keyout " +
                      dir + "/other_key.pem -out " + dir + "/other_cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    load_result r = load(hello_path, "", dir + "/other_cert.pem");
    EXPECT_FALSE(r.mod);
    EXPECT_NE(r.error.find("module signature does not verify"), std::string::npos) << r.error;
    EXPECT_EQ(echo.last, 0);
}

} // namespace
