// core.ko in the test host: port registration, the class attributes, the C2 wire protocol as a
// line trace against a simulated target, and flash programming through the attribute files.

#include "modules/c2port/c2port.h"
#include "testing/modhost/modhost.h"
#include "testing/modhost/partners/c2_port_driver.h"
#include "testing/modhost/partners/device_model.h"
#include "testing/modhost/partners/host_services.h"
#include "testing/modhost/partners/module_file.h"
#include "testing/modhost/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using modhost::host;
using modhost::partners::c2_line_event;
using modhost::partners::c2_port_driver;
using modhost::c2_target;
namespace dm = modhost::partners;

using register_fn = c2port_record *(const char *, c2port_client_ops *);
using unregister_fn = void(c2port_record *);

// Looks for a message with exactly this text, trailing newline included. The default level of -2
// accepts a message of any level; otherwise the level must match too, with 6 for info and 3 for
// errors.
bool logged(const std::string &text, int level = -2) {
    for (const auto &l : host().log)
        if (l.text == text && (level == -2 || l.level == level)) return true;
    return false;
}

// Gives each test a freshly loaded core.ko and checks afterwards that nothing was left behind.
// Simulated drivers are locals of the test bodies and are gone by the time TearDown unregisters
// the ports, which works because c2port_device_unregister makes no call through client_ops.
class C2Port : public ::testing::Test {
protected:
    // The simulated host is reset before the load, because loading runs c2port_init, which already
    // creates the class and logs. The result is asserted before the module is used, so a failed
    // load stops the test here.
    void SetUp() override {
        host().reset();
        dm::services().reset();
        dm::device_model().reset();
        auto r = modhost::load(KI_MODULE_FILE_core);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.init_result, 0);
        mod = std::move(r.mod);
        reg = mod->exported_fn<register_fn>("c2port_device_register");
        unreg = mod->exported_fn<unregister_fn>("c2port_device_unregister");
        ASSERT_TRUE(reg && unreg);
    }

    // Ports go first, while the code behind unreg is still loaded. The checks for leftover
    // devices, classes, allocations and faults come after the unload, so they cover c2port_exit as
    // well.
    void TearDown() override {
        for (auto *p : ports) unreg(p);
        ports.clear();
        dm::device_model().reset();
        dm::services().before_mutex_lock = nullptr;
        if (mod) mod->unload();
        EXPECT_TRUE(dm::device_names().empty());
        EXPECT_FALSE(dm::class_exists("c2port"));
        EXPECT_EQ(modhost::live_allocations(), std::vector<std::string>{});
        EXPECT_EQ(host().faults, std::vector<std::string>{});
    }

    // Records only successful registrations, so TearDown never passes an error pointer to unreg.
    // The caller still receives the error and can examine it.
    c2port_record *add(const char *name, c2_port_driver &drv) {
        c2port_record *p = reg(name, &drv.ops);
        if (!ki_is_err(p)) ports.push_back(p);
        return p;
    }
    void remove(c2port_record *p) {
        // Dropped from the list first, so that TearDown does not unregister the same port a second
        // time.
        std::erase(ports, p);
        unreg(p);
    }

    // Reaches functions that the module does not export, by symbol name. The cast checks nothing,
    // so F must be written to match the declaration in c2port.h. A missing symbol is reported, but
    // null is still returned.
    template <typename F> F *internal(const char *name) {
        auto *f = reinterpret_cast<F *>(mod->symbol(name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // Yields the file's text, or a string such as "error -16" when the read fails, so that a
    // mismatch prints the code. Tests that need the raw return value pass result.
    std::string read(const std::string &dev, const std::string &attr, long *result = nullptr) {
        std::string out;
        long n = dm::read_attr(dev, attr, &out);
        if (result) *result = n;
        return n < 0 ? "error " + std::to_string(n) : out;
    }
    long write(const std::string &dev, const std::string &attr, const std::string &text) {
        return dm::write_attr(dev, attr, text);
    }

    // A port with access and flash programming on, its trace cleared.
    c2port_record *ready_port(c2_port_driver &drv, const char *name = "bench") {
        c2port_record *p = add(name, drv);
        std::string dev = "c2port" + std::to_string(p->port_number);
        EXPECT_EQ(write(dev, "access", "1"), 1);
        EXPECT_EQ(write(dev, "flash_access", "1"), 1);
        EXPECT_TRUE(drv.target.programming_enabled());
        // Entering programming mode leaves many line events behind. Clearing them, and the log,
        // lets a test compare its trace and log from empty.
        drv.clear_trace();
        host().log.clear();
        return p;
    }

    std::unique_ptr<modhost::module> mod;
    // Both pointers lead into the image owned by mod, so they are usable only until it is
    // unloaded.
    register_fn *reg = nullptr;
    unregister_fn *unreg = nullptr;
    std::vector<c2port_record *> ports;
};

// ---- module start and end

TEST_F(C2Port, StartCreatesTheClassAndLogsTheBanner) {
    EXPECT_TRUE(dm::class_exists("c2port"));
    EXPECT_TRUE(logged("Silicon Labs C2 port support v. 0.51.0\n", 6));
    EXPECT_NE(mod->exported("c2port_device_register"), nullptr);
    EXPECT_NE(mod->exported("c2port_device_unregister"), nullptr);
}

// Uses no fixture, because SetUp asserts that the load succeeds. With no allocation allowed, class
// creation fails and its -12 must come back unchanged as the result of c2port_init.
TEST(C2PortStart, ClassFailureFailsTheLoad) {
    host().reset();
    host().fail_allocations_after = 0;
    auto r = modhost::load(KI_MODULE_FILE_core);
    // A limit of -1 turns the simulated failures off again, so that later tests are not affected.
    host().fail_allocations_after = -1;
    EXPECT_EQ(r.init_result, -12);
    EXPECT_FALSE(dm::class_exists("c2port"));
    EXPECT_TRUE(logged("c2port: failed to allocate class\n", 3));
    EXPECT_EQ(modhost::live_allocations(), std::vector<std::string>{});
}

// ---- registration

TEST_F(C2Port, PortsGetTheLowestFreeNumber) {
    // With 0 and 1 taken, removing the first port leaves a gap, and the third registration has to
    // fill it with 0 rather than continue with 2.
    c2_port_driver a(512, 16), b(512, 16), c(512, 16);
    c2port_record *p0 = add("first", a);
    c2port_record *p1 = add("second", b);
    ASSERT_FALSE(ki_is_err(p0));
    ASSERT_FALSE(ki_is_err(p1));
    EXPECT_EQ(p0->port_number, 0);
    EXPECT_EQ(p1->port_number, 1);
    EXPECT_EQ(dm::device_names(), (std::vector<std::string>{"c2port0", "c2port1"}));
    EXPECT_EQ(dm::find_device("c2port1")->attached_data, p1);
    EXPECT_EQ(p1->port_device, dm::find_device("c2port1"));

    remove(p0);
    EXPECT_TRUE(logged("c2port0: C2 port first removed\n", 6));
    c2port_record *again = add("third", c);
    ASSERT_FALSE(ki_is_err(again));
    EXPECT_EQ(again->port_number, 0);
    EXPECT_NE(dm::find_device("c2port0"), nullptr);
}

TEST_F(C2Port, RegistrationCompletesTheRecordAndHandsTheLinesBack) {
    c2_port_driver drv(512, 16);
    c2port_record *p = add("bench", drv);
    ASSERT_FALSE(ki_is_err(p));
    EXPECT_EQ(p->state_bits, 0);
    EXPECT_EQ(p->client_ops, &drv.ops);
    EXPECT_EQ(p->client_data, nullptr);
    EXPECT_EQ(dm::services().mutex_names[&p->mutex], "&c2dev->mutex");
    // Exactly one set_access call is expected, with 0: registration returns the lines and does not
    // touch them otherwise.
    EXPECT_EQ(drv.access_calls, std::vector<int>{0});
    EXPECT_TRUE(logged("c2port0: C2 port bench added\n", 6));
    EXPECT_TRUE(logged("c2port0: bench flash has 16 blocks x 512 bytes (8192 bytes total)\n", 6));
}

// The record keeps name characters 0 to 30, here up to "u", and the attribute shows that cut form.
// The log line for adding a port is built from the caller's string and so carries all 40
// characters.
TEST_F(C2Port, LongNamesAreCutTo31CharactersButLoggedWhole) {
    const std::string name = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    ASSERT_EQ(name.size(), 40u);
    c2_port_driver drv(512, 16);
    ASSERT_FALSE(ki_is_err(add(name.c_str(), drv)));
    EXPECT_EQ(read("c2port0", "name"), name.substr(0, 31) + "\n");
    EXPECT_TRUE(logged("c2port0: C2 port " + name + " added\n"));
}

// Each round clears one operation from an otherwise complete set, so every check is exercised
// alone. The operations are tested before anything is allocated, which is why the __kmalloc count
// must stay 0 and no device or log line may appear.
TEST_F(C2Port, MissingOperationsAreRefusedWithoutSideEffects) {
    struct row {
        const char *missing;
        void (*clear)(c2port_client_ops &);
    };
    const row rows[] = {
        {"set_access", [](c2port_client_ops &o) { o.set_access = nullptr; }},
        {"set_data_dir", [](c2port_client_ops &o) { o.set_data_dir = nullptr; }},
        {"get_data", [](c2port_client_ops &o) { o.get_data = nullptr; }},
        {"set_data", [](c2port_client_ops &o) { o.set_data = nullptr; }},
        {"set_clock", [](c2port_client_ops &o) { o.set_clock = nullptr; }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.missing);
        c2_port_driver drv(512, 16);
        host().log.clear();
        r.clear(drv.ops);
        EXPECT_EQ(ki_ptr_err(reg("bench", &drv.ops)), -22);
        EXPECT_TRUE(dm::device_names().empty());
        EXPECT_TRUE(host().log.empty());
        EXPECT_EQ(host().calls["__kmalloc"], 0);
    }
    // A null ops pointer has to be caught before its members are looked at, and gives the same
    // -22.
    EXPECT_EQ(ki_ptr_err(reg("bench", nullptr)), -22);
}

// Letting 0, 1 or 2 allocations through makes a different step fail each time. With 1 the record
// must be freed; with 2 the number must be given back as well.
TEST_F(C2Port, FailuresDuringRegistrationReleaseWhatWasTaken) {
    // Allocations in order: the record, the port number, the class device.
    for (int succeed : {0, 1, 2}) {
        SCOPED_TRACE(succeed);
        c2_port_driver drv(512, 16);
        host().fail_allocations_after = succeed;
        c2port_record *p = reg("bench", &drv.ops);
        host().fail_allocations_after = -1;
        EXPECT_EQ(ki_ptr_err(p), -12);
        EXPECT_TRUE(dm::device_names().empty());
        EXPECT_EQ(modhost::live_allocations(), std::vector<std::string>{});
    }
    // The number taken by the failed attempt is free again.
    c2_port_driver drv(512, 16);
    c2port_record *p = add("bench", drv);
    ASSERT_FALSE(ki_is_err(p));
    EXPECT_EQ(p->port_number, 0);
}

// A null port returns before the removal message is logged, so an empty log shows that nothing was
// done.
TEST_F(C2Port, UnregisteringNothingDoesNothing) {
    host().log.clear();
    unreg(nullptr);
    EXPECT_TRUE(host().log.empty());
}

// ---- attributes

TEST_F(C2Port, AttributeFilesHaveTheirModes) {
    // The first ten files come from the class-wide group and flash_data from the port's own group,
    // so this also shows that both groups reach the device.
    c2_port_driver drv(512, 16);
    add("bench", drv);
    const std::pair<const char *, int> modes[] = {
        {"name", 0444},      {"flash_blocks_num", 0444}, {"flash_block_size", 0444},
        {"flash_size", 0444}, {"access", 0644},          {"reset", 0200},
        {"dev_id", 0444},    {"rev_id", 0444},           {"flash_access", 0644},
        {"flash_erase", 0200}, {"flash_data", 0644},
    };
    for (const auto &[attr, mode] : modes) EXPECT_EQ(dm::attr_mode("c2port0", attr), mode) << attr;
}

TEST_F(C2Port, GeometryAttributesShowTheDriversNumbers) {
    // 48 blocks of 1024 bytes make 49152. The two factors differ, so showing one in place of the
    // other would be noticed.
    c2_port_driver drv(1024, 48);
    add("bench", drv);
    EXPECT_EQ(read("c2port0", "name"), "bench\n");
    EXPECT_EQ(read("c2port0", "flash_blocks_num"), "48\n");
    EXPECT_EQ(read("c2port0", "flash_block_size"), "1024\n");
    EXPECT_EQ(read("c2port0", "flash_size"), "49152\n");
    long n = 0;
    read("c2port0", "flash_size", &n);
    // Five digits and the newline: the terminating zero written by sprintf is not counted.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(read("c2port0", "access"), "0\n");
    EXPECT_EQ(read("c2port0", "flash_access"), "0\n");
}

// The rows share one port and run in order, so each starts from the state the row before left. "x"
// keeps access at 1 and the empty text keeps it at 0, because a failed parse returns before the
// state is touched.
TEST_F(C2Port, AccessParsesOneNumber) {
    c2_port_driver drv(512, 16);
    add("bench", drv);
    struct row {
        const char *text;
        long result;
        const char *after;
    };
    const row rows[] = {
        {"2", 1, "1\n"}, {"0\n", 2, "0\n"}, {"-1", 2, "1\n"}, {"x", -22, "1\n"}, {"0", 1, "0\n"},
        {"", -22, "0\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(write("c2port0", "access", r.text), r.result);
        EXPECT_EQ(read("c2port0", "access"), r.after);
    }
}

TEST_F(C2Port, AccessOnIdlesTheClockHighTakesTheLinesAndReleasesData) {
    c2_port_driver drv(512, 16);
    add("bench", drv);
    drv.clear_trace();
    write("c2port0", "access", "1");
    // C is the clock, A the access switch and R the release of the data line; the last field tells
    // whether interrupts were enabled. The order is part of the check, with the clock level set
    // before access is switched on.
    EXPECT_EQ(drv.trace, (std::vector<c2_line_event>{{'C', 1, true}, {'A', 1, true}, {'R', 1, true}}));
    drv.clear_trace();
    write("c2port0", "access", "0");
    EXPECT_EQ(drv.trace, (std::vector<c2_line_event>{{'A', 0, true}}));
    EXPECT_EQ(drv.foreign_line_ops, 0);
}

// A reset clears the flash access bit, but switching access off does not. The bit alone enables
// nothing, since flash operations need both.
TEST_F(C2Port, AccessOffLeavesFlashAccessAsItWas) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    EXPECT_EQ(write("c2port0", "access", "0"), 1);
    EXPECT_EQ(read("c2port0", "flash_access"), "1\n");
}

// The state is tested before the first line operation, so the trace stays empty. The refusal is
// also silent: show_id_register logs only when the read itself fails.
TEST_F(C2Port, LineAttributesRefuseWhileAccessIsOff) {
    c2_port_driver drv(512, 16);
    add("bench", drv);
    drv.clear_trace();
    host().log.clear();
    long n = 0;
    read("c2port0", "dev_id", &n);
    EXPECT_EQ(n, -16);
    read("c2port0", "rev_id", &n);
    EXPECT_EQ(n, -16);
    EXPECT_EQ(write("c2port0", "reset", "1"), -16);
    EXPECT_TRUE(drv.trace.empty());
    EXPECT_TRUE(host().log.empty());
}

TEST_F(C2Port, IdentityRegistersAreReadOverC2) {
    c2_target::config cfg;
    // 0x16 is shown as 22 and 0xF3 as 243. The second value has its top bit set, so it would come
    // out negative if the byte were treated as signed.
    cfg.device_id = 0x16;
    cfg.revision_id = 0xF3;
    c2_port_driver drv(512, 16, cfg);
    add("bench", drv);
    write("c2port0", "access", "1");
    EXPECT_EQ(read("c2port0", "dev_id"), "22\n");
    EXPECT_EQ(read("c2port0", "rev_id"), "243\n");
    EXPECT_EQ(drv.target.violations(), std::vector<std::string>{});
    EXPECT_EQ(drv.unlocked_line_ops, 0);
}

// Unlike the refusal while access is off, this failure comes from the Data Read after the address
// was sent, so it gives -5 and is logged.
TEST_F(C2Port, AnIdentityReadTheTargetDoesNotAnswerIsAnIOError) {
    c2_target::config cfg;
    cfg.answer_reads = false;
    c2_port_driver drv(512, 16, cfg);
    add("bench", drv);
    write("c2port0", "access", "1");
    long n = 0;
    read("c2port0", "dev_id", &n);
    EXPECT_EQ(n, -5);
    EXPECT_TRUE(logged("c2port0: cannot read from bench\n", 3));
}

TEST_F(C2Port, ResetPulsesTheClockAndEndsFlashProgramming) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    dm::services().const_delay_args.clear();
    // The text is ignored and all 8 characters count as consumed, since reset never parses its
    // buffer.
    EXPECT_EQ(write("c2port0", "reset", "whatever"), 8);
    // The host's delay function takes microseconds scaled by 0x10C7, so these two arguments are
    // the waits of 25 and 1 that the trace shows. The clock stays low for the long one, with
    // interrupts masked.
    EXPECT_EQ(dm::services().const_delay_args, (std::vector<unsigned long>{25 * 0x10C7, 0x10C7}));
    EXPECT_EQ(drv.trace, (std::vector<c2_line_event>{
                             {'C', 0, false}, {'W', 25, false}, {'C', 1, false}, {'W', 1, true}}));
    EXPECT_EQ(drv.target.resets(), 1);
    EXPECT_EQ(drv.unlocked_line_ops, 0);
    EXPECT_EQ(read("c2port0", "flash_access"), "0\n");
    EXPECT_EQ(read("c2port0", "access"), "1\n");
}

// ---- the wire protocol

// A strobe as the line trace shows it: interrupts masked for the low phase only.
void strobe(std::vector<c2_line_event> &t) {
    t.push_back({'C', 0, false});
    t.push_back({'W', 1, false});
    t.push_back({'C', 1, false});
    t.push_back({'W', 1, true});
}
void send(std::vector<c2_line_event> &t, int bit) {
    // The data level is set before the strobe, so it is already stable when the clock moves.
    t.push_back({'D', unsigned(bit), true});
    strobe(t);
}

TEST_F(C2Port, AddressWriteSendsItsCodeAndTheAddressLsbFirst) {
    c2_port_driver drv(512, 16);
    c2port_record *p = add("bench", drv);
    write("c2port0", "access", "1");
    drv.clear_trace();
    internal<void(c2port_record *, u8)>("c2port_write_ar")(p, 0xB4);

    // The first two bits are the Address Write code, 1 and 1. The rest is 0xB4, binary 10110100,
    // sent from bit 0 upwards.
    EXPECT_EQ(drv.bits_driven(), (std::vector<int>{1, 1, 0, 0, 1, 0, 1, 1, 0, 1}));
    std::vector<c2_line_event> want;
    // A whole frame is a START strobe, taking over the data line, ten bits with a strobe each,
    // releasing the line, and a STOP strobe.
    strobe(want);
    want.push_back({'R', 0, true});
    for (int b : {1, 1, 0, 0, 1, 0, 1, 1, 0, 1}) send(want, b);
    want.push_back({'R', 1, true});
    strobe(want);
    EXPECT_EQ(drv.trace, want);
    EXPECT_EQ(drv.target.violations(), std::vector<std::string>{});
}

TEST_F(C2Port, DataWriteAndReadCarryCodeLengthAndByte) {
    c2_port_driver drv(512, 16);
    c2port_record *p = add("bench", drv);
    write("c2port0", "access", "1");
    // Selects the revision register, so the Data Read further down has a known value to return.
    internal<void(c2port_record *, u8)>("c2port_write_ar")(p, 0x01);
    drv.clear_trace();
    EXPECT_EQ(internal<int(c2port_record *, u8)>("c2port_write_dr")(p, 0x5A), 0);
    // Data Write 1,0; length 0,0; 0x5A from bit 0.
    EXPECT_EQ(drv.bits_driven(), (std::vector<int>{1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0}));

    drv.clear_trace();
    u8 v = 0;
    EXPECT_EQ(internal<int(c2port_record *, u8 *)>("c2port_read_dr")(p, &v), 0);
    EXPECT_EQ(v, drv.target.cfg.revision_id);
    // The core drives only the read code 0,0 and the length 0,0. The eight data bits come from the
    // target after the line is released, so they are not among the driven bits.
    EXPECT_EQ(drv.bits_driven(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(drv.target.violations(), std::vector<std::string>{});
}

TEST_F(C2Port, ADataWriteNobodyAcknowledgesTimesOutAfter20Polls) {
    c2_target::config cfg;
    cfg.acknowledge = false;
    c2_port_driver drv(512, 16, cfg);
    c2port_record *p = add("bench", drv);
    write("c2port0", "access", "1");
    drv.clear_trace();
    EXPECT_EQ(internal<int(c2port_record *, u8)>("c2port_write_dr")(p, 0x00), -5);

    // After the last data bit the line is released, then 20 polls of strobe, sample, wait.
    auto released = std::find(drv.trace.rbegin(), drv.trace.rend(), c2_line_event{'R', 1, true});
    // The search runs backwards to find the last release, the one after the final data bit. The
    // base of that reverse iterator is the event just after it, where the polls begin.
    ASSERT_NE(released, drv.trace.rend());
    std::vector<c2_line_event> polls(released.base(), drv.trace.end());
    std::vector<c2_line_event> want;
    for (int i = 0; i < 20; ++i) {
        strobe(want);
        want.push_back({'G', 0, true});
        want.push_back({'W', 1, true});
    }
    EXPECT_EQ(polls, want);  // no STOP strobe after the last poll; the line stays released
}

// The byte is stored only after the target has signalled that it is ready, so the caller's 0x77
// must survive the timeout. Callers therefore have to look at the result before using the byte.
TEST_F(C2Port, ADataReadNobodyAnswersTimesOutAfter20PollsWithTheByteUntouched) {
    c2_target::config cfg;
    cfg.answer_reads = false;
    c2_port_driver drv(512, 16, cfg);
    c2port_record *p = add("bench", drv);
    write("c2port0", "access", "1");
    internal<void(c2port_record *, u8)>("c2port_write_ar")(p, 0x00);
    drv.clear_trace();
    u8 v = 0x77;
    EXPECT_EQ(internal<int(c2port_record *, u8 *)>("c2port_read_dr")(p, &v), -5);
    EXPECT_EQ(v, 0x77);

    std::vector<c2_line_event> want;
    strobe(want);
    want.push_back({'R', 0, true});
    for (int b : {0, 0, 0, 0}) send(want, b);
    want.push_back({'R', 1, true});
    for (int i = 0; i < 20; ++i) {
        strobe(want);
        want.push_back({'G', 0, true});
        want.push_back({'W', 1, true});
    }
    EXPECT_EQ(drv.trace, want);  // no bits received and no STOP strobe
}

// An Address Read has no acknowledgement and returns nothing, so its caller cannot tell an absent
// target from a present one. In 0xFF both c2_in_busy and c2_out_ready appear set.
TEST_F(C2Port, AddressReadReturnsWhatItSampledEvenWithNoTargetThere) {
    c2_target::config cfg;
    cfg.present = false;
    c2_port_driver drv(512, 16, cfg);
    c2port_record *p = add("bench", drv);
    write("c2port0", "access", "1");
    u8 status = 0;
    internal<void(c2port_record *, u8 *)>("c2port_read_ar")(p, &status);
    EXPECT_EQ(status, 0xFF);  // the floating data line reads high
}

TEST_F(C2Port, StatusWaitsPollTheirBit) {
    c2_port_driver drv(512, 16);
    c2port_record *p = ready_port(drv);
    auto *wait_in_busy = internal<int(c2port_record *)>("c2_wait_in_busy_clear");
    auto *wait_out_ready = internal<int(c2port_record *)>("c2_wait_out_ready");
    auto *read_ar = internal<void(c2port_record *, u8 *)>("c2port_read_ar");

    // Nothing pending: InBusy is clear at the first read, OutReady never comes.
    drv.clear_trace();
    EXPECT_EQ(wait_in_busy(p), 0);
    // One Address Read costs 12 strobes: START, two code bits, eight status bits and STOP. A
    // single read is enough here.
    EXPECT_EQ(drv.strobes(), 1 + 2 + 8 + 1);
    drv.clear_trace();
    EXPECT_EQ(wait_out_ready(p), -5);
    // The wait for OutReady gives up after 10000 Address Reads, 120000 strobes in all. It is far
    // more patient than the InBusy wait, which stops after 20.
    EXPECT_EQ(drv.strobes(), 10000 * 12);

    // A status byte with both bits: InBusy keeps its wait polling, OutReady satisfies its own.
    drv.target.cfg.in_busy_reads = 1000;
    drv.target.cfg.out_ready_reads = 0;
    internal<void(c2port_record *, u8)>("c2port_write_ar")(p, 0xB4);
    internal<int(c2port_record *, u8)>("c2port_write_dr")(p, 0x06);  // queues a reply
    u8 status = 0;
    read_ar(p, &status);
    // 0x03 is c2_in_busy and c2_out_ready together, so the two waits below must each look at their
    // own bit alone: the first times out, the second succeeds on the same status.
    EXPECT_EQ(status, 0x03);
    drv.clear_trace();
    EXPECT_EQ(wait_in_busy(p), -5);
    EXPECT_EQ(drv.strobes(), 20 * 12);
    EXPECT_EQ(wait_out_ready(p), 0);
}

// ---- flash programming

TEST_F(C2Port, FlashAccessSendsTheControlSequenceAndWaits25ms) {
    // The 25 waits of 1000 microseconds must come last, after both control bytes, which the final
    // trace event confirms. Switching flash access off only clears the bit and sends nothing to
    // the target.
    c2_port_driver drv(512, 16);
    add("bench", drv);
    write("c2port0", "access", "1");
    drv.clear_trace();
    EXPECT_EQ(write("c2port0", "flash_access", "1"), 1);
    EXPECT_TRUE(drv.target.programming_enabled());
    EXPECT_EQ(read("c2port0", "flash_access"), "1\n");
    long long_waits = std::count(drv.trace.begin(), drv.trace.end(), c2_line_event{'W', 1000, true});
    EXPECT_EQ(long_waits, 25);
    EXPECT_EQ(drv.trace.back(), (c2_line_event{'W', 1000, true}));

    drv.clear_trace();
    EXPECT_EQ(write("c2port0", "flash_access", "0"), 1);
    EXPECT_EQ(read("c2port0", "flash_access"), "0\n");
    EXPECT_TRUE(drv.trace.empty());
    EXPECT_EQ(write("c2port0", "flash_access", "on"), -22);
}

// The access bit is tested before the flash bit is changed, so a refusal leaves flash_access at 0.
// In contrast to dev_id or reset, this refusal is logged.
TEST_F(C2Port, FlashAccessWithoutAccessIsRefusedAndLogged) {
    c2_port_driver drv(512, 16);
    add("bench", drv);
    EXPECT_EQ(write("c2port0", "flash_access", "1"), -16);
    EXPECT_TRUE(logged("c2port0: cannot enable bench flash programming\n", 3));
    EXPECT_EQ(read("c2port0", "flash_access"), "0\n");
}

// The bit is set before the control bytes are sent, and the failure path leaves it alone. A reader
// of flash_access thus sees 1 although the write returned -5.
TEST_F(C2Port, FlashAccessTheTargetDoesNotAcknowledgeStaysSet) {
    c2_target::config cfg;
    cfg.acknowledge = false;
    c2_port_driver drv(512, 16, cfg);
    add("bench", drv);
    write("c2port0", "access", "1");
    EXPECT_EQ(write("c2port0", "flash_access", "1"), -5);
    EXPECT_TRUE(logged("c2port0: cannot enable bench flash programming\n", 3));
    EXPECT_EQ(read("c2port0", "flash_access"), "1\n");
}

TEST_F(C2Port, EraseWriteAndReadBackTheWholeFlash) {
    c2_port_driver drv(64, 8);
    ready_port(drv);
    // The flash is filled with zeros first, so that the 0xFF bytes found afterwards can only come
    // from the erase.
    std::fill(drv.target.flash.begin(), drv.target.flash.end(), 0x00);
    EXPECT_EQ(write("c2port0", "flash_erase", "1"), 1);
    EXPECT_EQ(drv.target.flash, std::vector<u8>(512, 0xFF));

    std::vector<u8> image(512);
    // i * 7 alone repeats every 256 bytes. Adding the high part of the index makes the two halves
    // differ, so a wrong high address byte would show up in the comparison.
    for (usize i = 0; i < image.size(); ++i) image[i] = u8(i * 7 + (i >> 8));
    for (usize off = 0; off < image.size();) {
        // All remaining bytes are offered each time and 128 are taken, so the caller has to
        // advance by the result. The 512 bytes need four rounds.
        std::vector<u8> chunk(image.begin() + long(off), image.end());
        long n = dm::write_bin("c2port0", "flash_data", s64(off), chunk);
        ASSERT_EQ(n, 128) << off;
        off += usize(n);
    }
    EXPECT_EQ(drv.target.flash, image);

    std::vector<u8> back;
    for (s64 off = 0;;) {
        std::vector<u8> part;
        long n = dm::read_bin("c2port0", "flash_data", off, 4096, &part);
        ASSERT_GE(n, 0);
        // At offset 512 the read returns 0, the usual end of file, and this is what ends the loop.
        if (n == 0) break;
        EXPECT_EQ(n, 128);
        back.insert(back.end(), part.begin(), part.end());
        off += n;
    }
    EXPECT_EQ(back, image);
    EXPECT_EQ(drv.target.violations(), std::vector<std::string>{});
    EXPECT_EQ(drv.unlocked_line_ops, 0);
    EXPECT_TRUE(host().log.empty());
}

TEST_F(C2Port, ReadsStopAtTheEndOfTheFlash) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    struct row {
        s64 offset;
        usize count;
        long result;
    };
    // The flash has 8192 bytes. A read of 300 at 0 is cut to the 128-byte transfer limit, at 8100
    // to the 92 bytes left, and at or past 8192 it returns 0 without an error.
    const row rows[] = {{0, 300, 128}, {8100, 300, 92}, {8192, 300, 0}, {100, 5, 5}, {9000, 1, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.offset);
        std::vector<u8> out;
        EXPECT_EQ(dm::read_bin("c2port0", "flash_data", r.offset, r.count, &out, false), r.result);
    }
    EXPECT_TRUE(host().log.empty());
}

// A write at the end is an error, whereas a read there is just end of file. One that starts inside
// is shortened instead: from 8100 there is room for 92 of the 128 bytes.
TEST_F(C2Port, WritesPastTheEndAreRefusedAndLogged) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    std::vector<u8> data(128, 0x00);
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 8192, data, false), -22);
    EXPECT_TRUE(logged("c2port0: cannot write bench flash\n", 3));
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 8100, data, false), 92);
    // Only the second write reached the target; the refused one returned before any address was
    // sent.
    EXPECT_TRUE(drv.target.addressed() == std::vector<unsigned>{8100});
}

TEST_F(C2Port, TheOffsetTravelsHighByteFirst) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    std::vector<u8> out;
    // 0x1234 lies inside the 8192-byte flash and its two bytes differ, so sending them in the
    // wrong order would address 0x3412 and be noticed.
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 0x1234, 1, &out), 1);
    EXPECT_EQ(drv.target.addressed(), std::vector<unsigned>{0x1234});
}

// The first half has access without flash access, the second flash access without access. Either
// way lock_flash returns -16 before the lines are used and without logging, so the trace and the
// log stay empty.
TEST_F(C2Port, FlashOperationsNeedBothStateBits) {
    c2_port_driver drv(512, 16);
    add("bench", drv);
    write("c2port0", "access", "1");
    drv.clear_trace();
    host().log.clear();
    std::vector<u8> out;
    EXPECT_EQ(write("c2port0", "flash_erase", "1"), -16);
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 0, 16, &out), -16);
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 0, {1, 2}), -16);

    write("c2port0", "flash_access", "1");
    write("c2port0", "access", "0");
    drv.clear_trace();
    host().log.clear();
    EXPECT_EQ(write("c2port0", "flash_erase", "1"), -16);
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 0, 16, &out), -16);
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 0, {1, 2}), -16);
    EXPECT_TRUE(drv.trace.empty());
    EXPECT_TRUE(host().log.empty());
}

// Any reply other than 0x0D ends the sequence with -16. The number is the same as when access is
// off, but here the target was asked, and the failure is logged.
TEST_F(C2Port, ACommandTheTargetRefusesIsBusy) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    drv.target.cfg.command_reply = 0x0E;
    std::vector<u8> out;
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 0, 16, &out), -16);
    EXPECT_TRUE(logged("c2port0: cannot read bench flash\n", 3));
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 0, {1, 2}), -16);
    EXPECT_TRUE(logged("c2port0: cannot write bench flash\n", 3));
    EXPECT_EQ(write("c2port0", "flash_erase", "1"), -16);
    EXPECT_TRUE(logged("c2port0: cannot erase bench flash\n", 3));
}

TEST_F(C2Port, ATargetThatStopsAnsweringFailsTheTransferWithIOError) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    // Acknowledgement stops only after programming mode was entered. The send step discards the
    // result of c2port_write_dr, so the failure is noticed by the status wait or the reply that
    // follows, and both of those give -5.
    drv.target.cfg.acknowledge = false;
    std::vector<u8> out;
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 0, 16, &out), -5);
    EXPECT_TRUE(logged("c2port0: cannot read bench flash\n", 3));
}

// The length of 0 returns before the block command is opened, hence the empty trace.
TEST_F(C2Port, AnEmptyWriteSendsNothing) {
    c2_port_driver drv(512, 16);
    ready_port(drv);
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 0, {}), 0);
    EXPECT_TRUE(drv.trace.empty());
}

TEST_F(C2Port, HostileTransfersStayWithinTheFlashAndTheCallersBuffer) {
    c2_port_driver drv(64, 8);  // 512 bytes
    ready_port(drv);
    struct row {
        s64 offset;
        usize count;
        long read_result, write_result;
    };
    // In a flash of 512 bytes, offset 511 leaves one byte however much is asked for, and 384
    // leaves exactly one full transfer. Negative offsets fail both ways; the largest positive one
    // is end of file for a read and an error for a write.
    const row rows[] = {
        {-1, 16, -22, -22},
        {-4096, 16, -22, -22},
        {INT64_MAX, 16, 0, -22},
        {511, 4096, 1, 1},
        {512, 1, 0, -22},
        {0, 0, 0, 0},
        {384, 4096, 128, 128},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.offset);
        std::vector<u8> out;
        EXPECT_EQ(dm::read_bin("c2port0", "flash_data", r.offset, r.count, &out, false), r.read_result);
        // The vector is as long as the count asked for, so a count larger than the flash is backed
        // by real data and only the core's own limit shortens the transfer.
        EXPECT_EQ(dm::write_bin("c2port0", "flash_data", r.offset, std::vector<u8>(r.count, 0x11), false),
                  r.write_result);
    }
    EXPECT_EQ(drv.target.violations(), std::vector<std::string>{});
}

TEST_F(C2Port, HostileNumbersForTheSwitchAttributes) {
    c2_port_driver drv(512, 16);
    add("bench", drv);
    struct row {
        std::string text;
        long result;
        const char *access;
    };
    // Only the leading number matters, so "1 2" switches access on and still counts 3 characters.
    // Leading blanks are skipped, "-0" is zero and thus off, and a lone newline holds no number at
    // all.
    const row rows[] = {
        {"1 2", 3, "1\n"}, {"  0", 3, "0\n"}, {"-0", 2, "0\n"}, {"\n", -22, "0\n"}, {"one", -22, "0\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 8));
        EXPECT_EQ(write("c2port0", "access", r.text), r.result);
        EXPECT_EQ(read("c2port0", "access"), r.access);
    }
}

// ---- faults of the straightforward design, mended

TEST_F(C2Port, EachPortsFlashIsReachableToItsOwnEnd) {
    c2_port_driver big(512, 32), small(512, 16);
    ready_port(big, "big");
    ready_port(small, "small");
    EXPECT_EQ(dm::bin_size("c2port0", "flash_data"), 16384);
    EXPECT_EQ(dm::bin_size("c2port1", "flash_data"), 8192);
    big.target.flash[12000] = 0x42;
    std::vector<u8> out;
    small.clear_trace();
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 12000, 1, &out), 1);
    // The other port's lines stay quiet.
    EXPECT_TRUE(std::all_of(small.trace.begin(), small.trace.end(),
                            [](const c2_line_event &e) { return e.what == 'W'; }));
    EXPECT_EQ(out, std::vector<u8>{0x42});
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 16000, std::vector<u8>(100, 0)), 100);
    // The smaller port still ends at its own 8192 bytes, although a larger one is registered
    // beside it.
    EXPECT_EQ(dm::read_bin("c2port1", "flash_data", 8192, 1, &out), 0);
}

TEST_F(C2Port, OffsetsTheTwoAddressBytesCannotCarryAreRefused) {
    c2_port_driver drv(1024, 128);  // 128 KiB
    ready_port(drv);
    // The low 16 bits of 0x10000 are zero, so a cut-off offset would land on byte 0. This marker
    // and the empty address list show that nothing was sent there.
    drv.target.flash[0] = 0x5A;
    std::vector<u8> out;
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 0x10000, std::vector<u8>(16, 0)), -22);
    EXPECT_TRUE(logged("c2port0: cannot write bench flash\n", 3));
    // This offset is still below the 131072 bytes the geometry gives, so the read reports -22
    // rather than end of file.
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 0x10000, 16, &out), -22);
    EXPECT_TRUE(logged("c2port0: cannot read bench flash\n", 3));
    EXPECT_EQ(drv.target.flash[0], 0x5A);
    EXPECT_TRUE(drv.target.addressed().empty());
    // A transfer that would cross the boundary stops at it.
    EXPECT_EQ(dm::read_bin("c2port0", "flash_data", 0xFFF0, 128, &out), 16);
    EXPECT_EQ(dm::write_bin("c2port0", "flash_data", 0xFFF0, std::vector<u8>(128, 0)), 16);
}

TEST_F(C2Port, ANumberIsNotReusedWhileItsDeviceStillExists) {
    c2_port_driver old_drv(512, 16), new_drv(512, 16);
    c2port_record *old_port = add("old", old_drv);
    c2port_record *racing = nullptr;
    // The hook runs inside device_unregister, when the old device still exists and number 0 is
    // still held. A registration at that moment must get 1, or two devices would claim the name
    // c2port0.
    dm::device_model().before_device_remove = [&](host_device *) {
        dm::device_model().before_device_remove = nullptr;
        racing = reg("new", &new_drv.ops);
    };
    remove(old_port);
    ASSERT_FALSE(ki_is_err(racing));
    // The port was registered directly through reg, so it has to be listed by hand for TearDown to
    // remove it.
    ports.push_back(racing);
    EXPECT_EQ(racing->port_number, 1);
    EXPECT_EQ(dm::device_names(), std::vector<std::string>{"c2port1"});
}

TEST_F(C2Port, AUserWhoTakesTheNewPortAtOnceKeepsIt) {
    c2_port_driver drv(512, 16);
    // The hook acts as a user who writes to access while registration is still running. The write
    // needs the record to be attached to the device already, and it lasts because registration
    // makes its own set_access(0) call earlier.
    dm::device_model().after_device_add = [&](host_device *dev) {
        dm::device_model().after_device_add = nullptr;
        EXPECT_EQ(dm::write_attr(dev->kobj.name, "access", "1"), 1);
    };
    ASSERT_FALSE(ki_is_err(add("bench", drv)));
    EXPECT_EQ(read("c2port0", "access"), "1\n");
    EXPECT_EQ(drv.access_calls.back(), 1);
}

TEST_F(C2Port, AccessTurnedOffWhileWaitingForTheMutexStopsTheOperation) {
    struct row {
        const char *what;
        long (*run)();
    };
    // The rows name c2port0 outright. That holds because each round removes its port at the end,
    // which frees number 0 for the next one.
    const row rows[] = {
        {"dev_id", [] { return dm::read_attr("c2port0", "dev_id", nullptr); }},
        {"rev_id", [] { return dm::read_attr("c2port0", "rev_id", nullptr); }},
        {"reset", [] { return dm::write_attr("c2port0", "reset", "1"); }},
        {"flash_erase", [] { return dm::write_attr("c2port0", "flash_erase", "1"); }},
        {"flash_data read",
         [] {
             std::vector<u8> out;
             return dm::read_bin("c2port0", "flash_data", 0, 16, &out);
         }},
        {"flash_data write", [] { return dm::write_bin("c2port0", "flash_data", 0, {1}); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        c2_port_driver drv(512, 16);
        c2port_record *p = ready_port(drv);
        // Another caller holding the mutex switches access off before this one gets it.
        dm::services().before_mutex_lock = [](host_mutex *) {
            EXPECT_EQ(dm::write_attr("c2port0", "access", "0"), 1);
        };
        // The operation is started with both bits set, and only a check made after the lock is
        // taken can see the change. A check before it would go on to drive lines that the port
        // driver has back, which foreign_line_ops would count.
        EXPECT_EQ(r.run(), -16);
        EXPECT_EQ(drv.foreign_line_ops, 0);
        remove(p);
    }
}

// ---- the module file

TEST(C2PortFile, ReadelfReadsItWithoutWarningAndFindsTheModuleSections) {
    auto image = modhost::partners::expect_module_file(
        KI_MODULE_FILE_core,
        {".modinfo", "__versions", "__ksymtab", "__kcrctab", "__ksymtab_strings", ".gnu.linkonce.this_module"},
        {"__param", ".init_array"},
        {"license", "vermagic", "name", "intree", "retpoline", "srcversion", "depends"});
    // The module exports two functions, register and unregister. Each takes 12 bytes in the symbol
    // table and 4 in the checksum table, giving 24 and 8; another export would change both sizes.
    EXPECT_EQ(modhost::testing::find_section(image, "__ksymtab").size, 2u * 12);
    EXPECT_EQ(modhost::testing::find_section(image, "__kcrctab").size, 2u * 4);
}

} // namespace
