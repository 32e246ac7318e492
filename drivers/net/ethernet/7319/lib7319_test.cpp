// The 7319 module file, loaded by the test host and driven by a card driver through a simulated
// chip.

#include "testing/modhost/partners/test_card.h"
#include "testing/modhost/partners/module_file.h"
#include "testing/modhost/test_support.h"

#include "modules/host-abi/format.h"
#include "modules/host-abi/symbols.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>

namespace {

using namespace modhost;
namespace mt = modhost::testing;

const char *module_path = KI_MODULE_FILE_7319;

// Gives each test a freshly loaded module and reset host state. TearDown looks at the host's
// faults while the module is still loaded, then unloads it and expects that no allocation is left.
class Lib7319 : public ::testing::Test {
protected:
    std::unique_ptr<module> mod;

    void SetUp() override { load_with(""); }
    // A test may call this again to reload with other arguments. The old module goes first, while
    // the host state it was loaded against is still there; any card made from it must be gone
    // before the call.
    void load_with(const std::string &args) {
        mod.reset();
        host().reset();
        net().reset();
        load_result r = load(module_path, args);
        // A failed assertion returns from this function only: mod stays null and the calling test
        // goes on.
        ASSERT_EQ(r.error, "");
        mod = std::move(r.mod);
    }
    void TearDown() override {
        // front() on an empty list is not reached: the streamed message is evaluated only when the
        // expectation fails.
        EXPECT_TRUE(host().faults.empty()) << host().faults.front();
        mod.reset();
        // The check has to follow mod.reset(), since the module's own allocations count as live
        // until it is unloaded.
        EXPECT_TRUE(live_allocations().empty()) << live_allocations().front();
        release_leftovers();
    }
    // Compares the whole text of a log line, so callers must include the trailing newline.
    int log_count(const std::string &text) const {
        return int(std::count_if(host().log.begin(), host().log.end(),
                                 [&](const log_line &l) { return l.text == text; }));
    }
};

// ---- the module file

TEST(Lib7319File, ReadelfReadsItWithoutWarningAndShowsTheLayout) {
    // The sections, and exactly the module information keys, of the file layout.
    auto img = modhost::partners::expect_module_file(
        module_path,
        {".modinfo", "__versions", "__ksymtab", "__kcrctab", "__ksymtab_strings", "__param",
         ".gnu.linkonce.this_module"},
        {},
        {"license", "description", "author", "vermagic", "depends", "name", "intree", "retpoline",
         "srcversion", "parm", "parmtype"});
    EXPECT_NE(modhost::partners::readelf("-h", module_path).find("Advanced Micro Devices X86-64"),
              std::string::npos);

    // One parameter makes one 40-byte record. The eleven exports take 12 bytes each in the symbol
    // table and 4 bytes each in the checksum table.
    EXPECT_EQ(mt::find_section(img, "__param").size, 40u);
    EXPECT_EQ(mt::find_section(img, "__ksymtab").size, 11u * 12);
    EXPECT_EQ(mt::find_section(img, "__kcrctab").size, 11u * 4);
    // Version records are 64 bytes each, so only whole records are accepted; their number is left
    // open.
    EXPECT_EQ(mt::find_section(img, "__versions").size % 64, 0u);

    std::string syms = modhost::partners::readelf("-s", module_path);
    for (const char *s : {"__this_module", "init_module", "cleanup_module", "__ksymtab___alloc_ei_netdev",
                          "__ksymtab_ei_netdev_ops", "__kstrtab_ei_poll", "__crc_NS7319_init"})
        EXPECT_NE(syms.find(s), std::string::npos) << s;

    std::string info = modhost::partners::readelf("-p .modinfo", module_path);
    EXPECT_NE(info.find("parm=msg_enable:Debug message level (see zevol/netdevice for bitmap)"), std::string::npos);
    EXPECT_NE(info.find("parmtype=msg_enable:int"), std::string::npos);
    EXPECT_NE(info.find("name=7319"), std::string::npos);
    EXPECT_NE(info.find("license=GPL"), std::string::npos);
    EXPECT_NE(info.find(std::string("vermagic=") + kmod::vermagic), std::string::npos);
}

TEST_F(Lib7319, LoadsAndUnloadsLeavingNothing) {
    EXPECT_TRUE(host().log.empty());
    for (const char *e : {"__alloc_ei_netdev", "NS7319_init", "ei_open", "ei_close", "ei_start_xmit",
                          "ei_tx_timeout", "ei_get_stats", "ei_set_multicast_list", "ei_interrupt",
                          "ei_poll", "ei_netdev_ops"})
        EXPECT_NE(mod->exported(e), nullptr) << e;
    // Unloads explicitly, so that the allocation check looks at the module's own clean-up and not
    // at the destruction of the module object.
    mod->unload();
    EXPECT_TRUE(live_allocations().empty());
}

TEST_F(Lib7319, ParameterRecordAndExportChecksums) {
    auto param = mod->section("__param");
    ASSERT_EQ(param.size, sizeof(kmod::param_record));
    kmod::param_record p;
    // Copied out of the section, which avoids relying on the alignment of the loaded bytes for the
    // struct.
    std::memcpy(&p, param.addr, sizeof p);
    EXPECT_STREQ(reinterpret_cast<const char *>(p.name), "msg_enable");
    EXPECT_EQ(p.owner, u64(mod->section(".gnu.linkonce.this_module").addr));
    EXPECT_EQ(p.ops, u64(host_symbol("param_ops_int")));
    EXPECT_EQ(p.perm, 0444);
    // msg_enable has internal linkage, so it is found by its mangled name: _ZL, then the length
    // 10, then the name.
    EXPECT_EQ(p.arg, u64(mod->symbol("_ZL10msg_enable")));
    for (const char *e : {"__alloc_ei_netdev", "NS7319_init", "ei_open", "ei_close", "ei_start_xmit",
                          "ei_tx_timeout", "ei_get_stats", "ei_set_multicast_list", "ei_interrupt",
                          "ei_poll", "ei_netdev_ops"})
        EXPECT_EQ(mod->export_crc(e), kmod::abi_find(e)->crc) << e;
}

TEST_F(Lib7319, CorruptedCopiesAreRefused) {
    // The good copy is unloaded first, so every refusal and every allocation count below belongs
    // to the damaged image alone.
    mod.reset();
    std::vector<u8> image = mt::unsigned_image(mt::read_file(module_path));
    for (const auto &c : mt::corruptions("7319", "netif_rx")) {
        SCOPED_TRACE(c.what);
        // Each corruption is made from the same untouched image, so the damages do not add up from
        // one pass to the next.
        load_result r = load_bytes(c.make(image, "7319", "netif_rx"));
        EXPECT_FALSE(r.mod);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        // A refused load must also have given back whatever it had taken before it noticed the
        // damage.
        EXPECT_TRUE(live_allocations().empty());
    }
}

TEST_F(Lib7319, OperationTableHoldsTheExports) {
    lib7319_exports x(*mod);
    EXPECT_EQ(x.ops->op_open, x.open);
    EXPECT_EQ(x.ops->op_stop, x.close);
    EXPECT_EQ(x.ops->op_xmit, x.xmit);
    EXPECT_EQ(x.ops->op_rx_mode, x.set_multicast_list);
    EXPECT_EQ(x.ops->op_tx_timeout, x.tx_timeout);
    EXPECT_EQ(x.ops->op_stats, x.get_stats);
    EXPECT_EQ(x.ops->op_poll, x.poll);
    // Address handling is not the module's own: these two slots must have been bound to the host's
    // functions when the module was loaded.
    EXPECT_EQ(reinterpret_cast<void *>(x.ops->op_set_address), host_symbol("eth_mac_addr"));
    EXPECT_EQ(reinterpret_cast<void *>(x.ops->op_check_address), host_symbol("eth_validate_addr"));
    // Slots the module does not serve stay null.
    EXPECT_EQ(x.ops->op_init, nullptr);
    EXPECT_EQ(x.ops->op_stats64, nullptr);
    EXPECT_EQ(x.ops->op_carrier, nullptr);
}

// ---- device set-up and the message mask

TEST_F(Lib7319, MessageMaskFromTheParameter) {
    // A value n from 0 to 31 sets the n lowest mask bits: 5 gives 0x1F and 31 gives 0x7FFFFFFF.
    // Values outside that range, here 32 and -1, give the default 0xC3. The banner needs bit 0,
    // which only the first row lacks.
    const struct {
        int msg_enable;
        u32 mask;
        bool banner;
    } rows[] = {{0, 0, false}, {1, 0x1, true}, {5, 0x1F, true}, {31, 0x7FFFFFFF, true},
                {32, 0xC3, true}, {-1, 0xC3, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.msg_enable);
        load_with("msg_enable=" + std::to_string(row.msg_enable));
        {
            test_card a(*mod);
            EXPECT_EQ(a.ei()->msg_mask, row.mask);
            // A second card on the same load shows that the banner is logged once per load, not
            // once per device.
            test_card b(*mod);
        }
        EXPECT_EQ(log_count("7319:v1.10cvs 9/23/94 kernel-image developers\n"), row.banner ? 1 : 0);
        // The counter rises for each device set up while bit 0 is on, so two cards leave 2
        // although only the first one printed.
        EXPECT_EQ(*static_cast<int *>(mod->symbol("_ZL15version_printed")), row.banner ? 2 : 0);
    }
}

TEST_F(Lib7319, AllocatesExactlyTheCardAreaForNoPrivateBytes) {
    lib7319_exports x(*mod);
    // Asking for 0 extra bytes must still give the 128 bytes of ei_card_area, because the core
    // keeps its own state there.
    netdev *dev = x.alloc(0);
    ASSERT_NE(dev, nullptr);
    auto live = live_allocations();
    ASSERT_EQ(live.size(), 1u);
    // The name is still the template eth%d, as the device was only allocated and not registered.
    EXPECT_EQ(live[0], "netdev eth%d (128 private bytes)");
    EXPECT_EQ(dev->op_table, x.ops);
    EXPECT_EQ(dev->hw_type, 1);   // Ethernet defaults applied first
    EXPECT_EQ(ei_area(dev)->reg_lock.raw, 0u);
    // The device was made without a test_card, so the test must free it itself; otherwise TearDown
    // would report it as live.
    host_function<void(netdev *)>("free_netdev")(dev);

    // With 0 the very next allocation fails; the module must then hand back null rather than a
    // half-made device.
    host().fail_allocations_after = 0;
    EXPECT_EQ(x.alloc(16), nullptr);
}

// ---- chip initialisation

std::vector<sim_access> init_trace(u8 dcr, bool start) {
    // Entries are write flag, page, register and value. The page is the one in force before the
    // write: the 0x61 that selects page 1 is listed under page 0, and the 0x21 that leaves it
    // under page 1. The chip is stopped first, and the boundary starts at 0x7F, the last ring
    // page, one behind the first page 0x4C.
    std::vector<sim_access> t = {
        {true, 0, 0x00, 0x21}, {true, 0, 0x0E, dcr},  {true, 0, 0x0A, 0x00}, {true, 0, 0x0B, 0x00},
        {true, 0, 0x0C, 0x20}, {true, 0, 0x0D, 0x02}, {true, 0, 0x04, 0x40}, {true, 0, 0x01, 0x4C},
        {true, 0, 0x03, 0x7F}, {true, 0, 0x02, 0x80}, {true, 0, 0x07, 0xFF}, {true, 0, 0x0F, 0x00},
        {true, 0, 0x00, 0x61}, {true, 1, 0x01, 0x00}, {true, 1, 0x02, 0x11}, {true, 1, 0x03, 0x22},
        {true, 1, 0x04, 0x33}, {true, 1, 0x05, 0x44}, {true, 1, 0x06, 0x55}, {true, 1, 0x07, 0x4C},
        {true, 1, 0x00, 0x21},
    };
    if (start) {
        // Starting clears pending interrupts before 0x3F enables them, and takes the transmitter
        // out of loopback only after the start command. The eight zero writes on page 1 are the
        // empty multicast filter.
        std::vector<sim_access> more = {
            {true, 0, 0x07, 0xFF}, {true, 0, 0x0F, 0x3F}, {true, 0, 0x00, 0x22}, {true, 0, 0x0D, 0x00},
            {true, 0, 0x0C, 0x04},
            // the receive filter (device not yet marked started: no early RCR)
            {true, 0, 0x00, 0x60}, {true, 1, 0x08, 0}, {true, 1, 0x09, 0}, {true, 1, 0x0A, 0},
            {true, 1, 0x0B, 0}, {true, 1, 0x0C, 0}, {true, 1, 0x0D, 0}, {true, 1, 0x0E, 0},
            {true, 1, 0x0F, 0}, {true, 1, 0x00, 0x20}, {true, 0, 0x0C, 0x04},
        };
        t.insert(t.end(), more.begin(), more.end());
    }
    return t;
}

TEST_F(Lib7319, InitialisationWritesInOrder) {
    // Byte swapping counts only together with wide transfers: both flags give 0x49 | 0x02 = 0x4B,
    // while the swap flag alone leaves the byte-wide 0x48.
    const struct {
        u8 mode;
        u8 dcr;
        bool start;
    } rows[] = {{0, 0x48, false}, {0, 0x48, true}, {ns7319::mode_wide_transfers, 0x49, false},
                {ns7319::mode_wide_transfers | ns7319::mode_swap_bytes, 0x4B, true},
                {ns7319::mode_swap_bytes, 0x48, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(row.mode) << " start " << row.start);
        test_card card(*mod, row.mode);
        // These values differ from what initialisation leaves, so the checks below can tell a
        // field that was reset from one that was not touched.
        card.ei()->tx1 = 5;
        card.ei()->tx2 = -1;
        card.ei()->lasttx = 2;
        card.ei()->mode_flags |= ns7319::mode_txing;
        card.chip.clear_trace();
        card.x.init(card.dev, row.start);
        EXPECT_EQ(card.chip.writes(), init_trace(row.dcr, row.start));
        // The trace holds reads as well as writes; equal sizes mean there were no reads.
        EXPECT_EQ(card.chip.trace.size(), card.chip.writes().size());   // no read-back at mask 0
        EXPECT_EQ(card.ei()->tx1, 0);
        EXPECT_EQ(card.ei()->tx2, 0);
        EXPECT_EQ(card.ei()->lasttx, 2);   // left as it was
        EXPECT_FALSE(card.ei()->mode_flags & ns7319::mode_txing);
        EXPECT_EQ(card.ei()->next_rx_page, 0x4C);
    }
}

TEST_F(Lib7319, StationAddressReadBackMismatchIsLoggedOnce) {
    load_with("msg_enable=2");   // mask 0x3
    test_card card(*mod);
    // Setting up the card has already logged the banner, as mask bit 0 is on; it is dropped so
    // that exactly one line remains to count.
    host().log.clear();
    // Makes address byte 3 read back wrong; the message must name that index.
    card.chip.par_bad_readback = 3;
    card.x.init(card.dev, 0);
    ASSERT_EQ(host().log.size(), 1u);
    EXPECT_EQ(host().log[0].level, 3);
    EXPECT_EQ(host().log[0].text, "eth0: Hw. address read/write mismap 3\n");
    EXPECT_EQ(card.chip.curr, 0x4C);   // initialisation went on
}

// ---- receive mode and multicast filter

// Independent of the module: the standard CRC-32 (with its final inversion) and a bit loop.
u32 standard_crc32(const u8 *p, usize n) {
    // Works on the lowest bit first with the reflected polynomial: when the bit shifted out is 1,
    // the polynomial is folded in.
    u32 c = 0xFFFFFFFF;
    for (usize i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
    }
    return ~c;
}
// Builds the 64-bit filter the chip should hold for a list. Each address picks one bit, and bits
// are combined with OR, so a repeated address changes nothing and an empty list gives eight zero
// bytes.
std::array<u8, 8> expected_filter(const std::vector<std::array<u8, 6>> &list) {
    std::array<u8, 8> f{};
    for (const auto &a : list) {
        u32 reflected = ~standard_crc32(a.data(), 6);   // the host's CRC has no final inversion
        // Reverses the bit order of the CRC: bit 0 moves to bit 31, bit 1 to bit 30, and so on.
        u32 rev = 0;
        for (int b = 0; b < 32; ++b)
            if (reflected & (1u << b)) rev |= 1u << (31 - b);
        // The top six bits give an index from 0 to 63, split into a filter byte and a bit in it:
        // index 13 is byte 13 / 8 = 1, bit 13 % 8 = 5.
        unsigned h = rev >> 26;
        f[h / 8] |= u8(1u << (h % 8));
    }
    return f;
}

TEST_F(Lib7319, ReceiveModeAndMulticastFilter) {
    using addr = std::array<u8, 6>;
    const addr a1 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, a2 = {0x33, 0x33, 0x00, 0x00, 0x00, 0x16};
    const std::array<u8, 8> all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Promiscuous wins over everything with 0x1C; otherwise all-multicast or a list that is not
    // empty gives 0x0C, and neither gives 0x04. Either flag fills the filter with ones, whatever
    // the list holds.
    const struct {
        const char *what;
        u32 flags;
        std::vector<addr> list;
        bool started;
        bool all;
        u8 rcr;
    } rows[] = {
        {"no list", 0, {}, true, false, 0x04},
        {"one address", 0, {a1}, true, false, 0x0C},
        {"the same address twice", 0, {a1, a1}, true, false, 0x0C},
        {"two addresses", 0, {a1, a2}, true, false, 0x0C},
        {"promiscuous with a list", iff_promisc, {a1, a2}, true, true, 0x1C},
        {"promiscuous and all-multicast", iff_promisc | iff_allmulti, {}, true, true, 0x1C},
        {"all-multicast, empty list", iff_allmulti, {}, true, true, 0x0C},
        {"all-multicast with a list", iff_allmulti, {a1, a2}, true, true, 0x0C},
        {"promiscuous, empty list", iff_promisc, {}, true, true, 0x1C},
        {"promiscuous and all-multicast with a list", iff_promisc | iff_allmulti, {a2}, true, true, 0x1C},
        {"not started, promiscuous", iff_promisc, {a1}, false, true, 0x1C},
        {"not started", 0, {a2}, false, false, 0x0C},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        test_card card(*mod);
        // Opening is skipped for the last two rows, which show that the filter and the receive
        // mode are written on a stopped device too.
        if (row.started) card.open();
        std::vector<u8> list;
        // The list is one run of 6-byte addresses without gaps, so two addresses make 12 bytes;
        // mcast_count counts addresses, not bytes.
        for (const auto &a : row.list) list.insert(list.end(), a.begin(), a.end());
        card.dev->mcast_list = list.data();
        card.dev->mcast_count = int(row.list.size());
        card.dev->iface_flags |= row.flags;
        card.chip.clear_trace();
        card.x.ops->op_rx_mode(card.dev);

        std::array<u8, 8> want = row.all ? all_ones : expected_filter(row.list);
        EXPECT_EQ(std::memcmp(card.chip.mar, want.data(), 8), 0);
        EXPECT_EQ(std::memcmp(card.ei()->multicast_hash, want.data(), 8), 0);
        if (!row.all && !row.list.empty()) {
            int bits = 0;
            for (u8 b : want) bits += __builtin_popcount(b);
            // Two different addresses must set two bits. This also shows that the chosen pair does
            // not share a hash, which would hide a lost address.
            EXPECT_EQ(bits, row.list.size() == 2 && row.list[0] != row.list[1] ? 2 : 1);
        }
        // The page has to be checked as well, since offset 0x0C on page 1 is a byte of the
        // multicast filter.
        std::vector<u8> rcr_writes;
        for (const auto &w : card.chip.writes())
            if (w.page == 0 && w.reg == 0x0C) rcr_writes.push_back(w.value);
        // A started device first drops to broadcast only, 0x04, before the filter is rewritten,
        // and gets its final mode last. A device not started gets the final mode alone.
        std::vector<u8> want_rcr = row.started ? std::vector<u8>{0x04, row.rcr} : std::vector<u8>{row.rcr};
        EXPECT_EQ(rcr_writes, want_rcr);
        EXPECT_EQ(card.chip.page(), 0);
        EXPECT_TRUE(irqs_enabled());
        EXPECT_EQ(card.ei()->reg_lock.raw, 0u);
        // The list is a local declared after the card and so destroyed before it; the device must
        // not keep the pointer.
        card.dev->mcast_list = nullptr;
        card.dev->mcast_count = 0;
    }
}

// ---- the receive ring

std::vector<u8> frame_of(usize len, u8 seed) {
    // Every byte depends on seed and position, so a frame that is shifted, cut or swapped with
    // another does not compare equal.
    std::vector<u8> f(len);
    for (usize i = 0; i < len; ++i) f[i] = u8(seed + i * 7);
    // Bytes 12 and 13 hold the Ethernet type, 0x0800 for IPv4. They are written without a check,
    // so len must be at least 14.
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// Adds an opened card to the loaded module. The trace is cleared after opening, so tests see only
// the register accesses they cause themselves.
struct ring_fixture : Lib7319 {
    std::unique_ptr<test_card> card;
    void SetUp() override {
        Lib7319::SetUp();
        card = std::make_unique<test_card>(*mod);
        card->open();
        card->chip.clear_trace();
    }
    void TearDown() override {
        // The card's recorded violations are read before the card is destroyed, and the card goes
        // before the module whose code it calls.
        EXPECT_TRUE(card->violations.empty()) << card->violations.front();
        card.reset();
        Lib7319::TearDown();
    }
    const netdev_stats &st() const { return card->dev->stats; }
    // Counts receive passes by their acknowledgement: each pass writes 0x05, isr_rx | isr_rx_err,
    // to the interrupt status register once, even when the ring is empty.
    int receive_calls() const {
        int n = 0;
        for (const auto &w : card->chip.writes())
            if (w.page == 0 && w.reg == 0x07 && w.value == 0x05) ++n;
        return n;
    }
};

TEST_F(ring_fixture, EmptyRingTakesNothingAndAcknowledges) {
    card->chip.isr = 0x01;
    EXPECT_EQ(card->interrupt(), 1);
    EXPECT_TRUE(net().received.empty());
    EXPECT_EQ(receive_calls(), 1);
    EXPECT_EQ(card->chip.isr, 0);
}

TEST_F(ring_fixture, TwelveFramesComeOutNineThenThree) {
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 12; ++i) {
        // Lengths run from 60 to 1160 bytes, so the frames take up different numbers of pages, and
        // the different seeds show any change of order.
        sent.push_back(frame_of(60 + 100 * i, u8(i)));
        card->chip.receive(sent.back());
    }
    card->chip.isr = 0x01;
    EXPECT_EQ(card->interrupt(), 1);
    // One receive pass takes at most nine frames; the other three must stay in the ring untouched.
    EXPECT_EQ(net().received.size(), 9u);
    EXPECT_EQ(receive_calls(), 1);
    // the frames left raise the receive interrupt again
    card->chip.isr = 0x01;
    card->interrupt();
    ASSERT_EQ(net().received.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(net().received[i].bytes, sent[i]) << i;
    EXPECT_EQ(st().frames_received, 12u);
    // The boundary one page behind CURR is the module's form of an empty ring.
    EXPECT_EQ(card->chip.bnry + 1, card->chip.curr);
}

TEST_F(ring_fixture, FrameCasesAndTheirCounters) {
    // The header's count is the frame plus 4 bytes, so the limits 64 and 1522 stand for frames of
    // 60 and 1518 bytes. In the status, bit 0 marks a good frame, 0x20 a multicast one and 0x08 a
    // FIFO overrun.
    const struct {
        const char *what;
        u8 status;
        u16 count;       // byte_count in the header
        bool delivered;
        u64 receive_faults, bad_length, multicast, fifo;
    } rows[] = {
        {"64 bytes, shortest frame", 0x01, 64, true, 0, 0, 0, 0},
        {"1522 bytes, longest frame", 0x01, 1522, true, 0, 0, 0, 0},
        {"63 bytes", 0x01, 63, false, 1, 1, 0, 0},
        {"1523 bytes", 0x01, 1523, false, 1, 1, 0, 0},
        {"good, multicast", 0x21, 100, true, 0, 0, 1, 0},
        {"bad status with FIFO overrun", 0x08, 100, false, 1, 0, 0, 1},
        {"bad status", 0x02, 100, false, 1, 0, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Puts the ring back to its first page for each row; the statistics and the received list
        // are not part of that and are cleared separately.
        card->x.init(card->dev, 1);
        card->dev->stats = {};
        net().received.clear();
        auto f = frame_of(row.count - 4, 3);
        card->chip.receive(f, row.status);
        // CURR after the frame is stored is where the next header will be; the module must arrive
        // there for refused frames as well.
        u8 next = card->chip.curr;
        card->chip.isr = 0x01;
        EXPECT_EQ(card->interrupt(), 1);
        EXPECT_EQ(net().received.size(), row.delivered ? 1u : 0u);
        if (row.delivered) {
            EXPECT_EQ(net().received[0].bytes, f);
            // The count of received bytes leaves out the 4 bytes that the header adds.
            EXPECT_EQ(st().octets_received, u64(row.count - 4));
        }
        EXPECT_EQ(st().frames_received, row.delivered ? 1u : 0u);
        EXPECT_EQ(st().receive_faults, row.receive_faults);
        EXPECT_EQ(st().bad_length_frames, row.bad_length);
        EXPECT_EQ(st().multicast_received, row.multicast);
        EXPECT_EQ(st().receive_fifo_faults, row.fifo);
        EXPECT_EQ(card->ei()->next_rx_page, next);
        EXPECT_EQ(card->chip.bnry, u8(next - 1));
    }
}

TEST_F(ring_fixture, InconsistentHeaderDropsTheRingUpToCurr) {
    // The first frame is 104 bytes by its header, so from page 0x4C the expected next page is
    // 0x4D. Byte 1 of that header is then overwritten with a page that does not fit.
    card->chip.receive(frame_of(100, 1));
    card->chip.receive(frame_of(100, 2));
    card->chip.memory[0x4C * 256 + 1] = 0x70;   // fits none of the four expectations
    card->chip.isr = 0x01;
    card->interrupt();
    // The second frame is intact, but it can only be found through the first header, so it is lost
    // too. The whole drop counts as one fault.
    EXPECT_TRUE(net().received.empty());
    EXPECT_EQ(st().receive_faults, 1u);
    EXPECT_EQ(card->ei()->next_rx_page, card->chip.curr);
    EXPECT_EQ(card->chip.bnry, u8(card->chip.curr - 1));
}

TEST_F(ring_fixture, HeaderAtTheLastPageWrapsWithANotice) {
    // a frame at page 0x7F whose header says next = the ring's end
    card->chip.bnry = 0x7E;
    // Boundary and next page must agree, one page apart, or the mismatch would be handled instead
    // of the wrap.
    card->ei()->next_rx_page = 0x7F;
    card->chip.put_header(0x7F, 0x01, 0x80, 64);
    // CURR at the first page means that the ring is empty once this one frame is taken.
    card->chip.curr = 0x4C;
    card->chip.isr = 0x01;
    card->interrupt();
    // A next page equal to the ring's end is accepted as the first page: the frame is delivered
    // and the odd value is only logged.
    EXPECT_EQ(net().received.size(), 1u);
    EXPECT_EQ(log_count("eth0: next frame inconsistency, 0x80\n"), 1);
    EXPECT_EQ(card->ei()->next_rx_page, 0x4C);
    EXPECT_EQ(card->chip.bnry, 0x7F);   // one ring page behind the first: the last
}

// Back at the ring's first page the boundary is the ring's last page, never the page below the
// ring: a chip that fills the ring stops there instead of writing over frames not yet taken.
TEST_F(ring_fixture, RingFullAfterAWrapKeepsTheFramesNotYetTaken) {
    const struct {
        const char *what;
        u8 next_page;   // where the frame that brings the module to the ring's start sits
        bool corrupt;   // its header fits no expectation: the ring is dropped up to CURR
    } rows[] = {{"frame wrapping to the first page", 0x7F, false},
                {"corrupt header with CURR at the first page", 0x7F, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        card->x.init(card->dev, 1);
        net().received.clear();
        // The single frame goes into the last page, 0x7F, so the chip wraps CURR to 0x4C. The
        // module reaches the same page either by following the header or by dropping the ring.
        card->chip.bnry = u8(row.next_page - 1);
        card->ei()->next_rx_page = row.next_page;
        card->chip.curr = row.next_page;
        ASSERT_TRUE(card->chip.receive(frame_of(100, 0xA0)));
        if (row.corrupt) card->chip.memory[row.next_page * 256 + 1] = 0x60;
        card->chip.isr = 0x01;
        card->interrupt();
        // Both must be at the first page, otherwise the boundary check that follows would not be
        // about the wrap.
        ASSERT_EQ(card->ei()->next_rx_page, test_card::ring_first);
        ASSERT_EQ(card->chip.curr, test_card::ring_first);
        EXPECT_EQ(card->chip.bnry, test_card::ring_end - 1);
        net().received.clear();

        // the host is slow: the chip fills the ring with one-page frames until it is full
        std::vector<std::vector<u8>> stored;
        // Seventy attempts are more than the ring can hold, so the chip is certain to find it
        // full.
        for (int i = 0; i < 70; ++i) {
            auto f = frame_of(100, u8(i));
            if (card->chip.receive(f)) stored.push_back(f);
        }
        // The ring has 0x80 - 0x4C = 52 pages and one stays free, as a full ring would otherwise
        // look the same as an empty one: 51 one-page frames fit.
        EXPECT_EQ(stored.size(), usize(test_card::ring_end - test_card::ring_first - 1));
        EXPECT_TRUE(card->chip.isr & 0x10);
        // At nine frames a pass, 51 frames need six passes. The limit of 12 ends the test if the
        // ring stops moving.
        for (int i = 0; i < 12 && net().received.size() < stored.size(); ++i) {
            card->chip.isr |= 0x01;
            card->interrupt();
        }
        ASSERT_EQ(net().received.size(), stored.size());
        // Comparing contents in order shows that no stored frame was overwritten while the ring
        // was full.
        for (usize i = 0; i < stored.size(); ++i) EXPECT_EQ(net().received[i].bytes, stored[i]) << i;
    }
}

TEST_F(ring_fixture, NextPageBelowTheRingIsACorruptHeader) {
    // nxpg = expected - ring size fits a wrapped expectation but lies below the ring
    const int pages = test_card::ring_end - test_card::ring_first;
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        card->x.init(card->dev, 1);
        card->dev->stats = {};
        // With 52 pages the two values are 76 + 1 - 52 = 25 and 76 + 2 - 52 = 26, both below the
        // first page 76 (0x4C). Following them would read headers from outside the ring.
        const u8 below = u8(0x4C + 1 + extra - pages);
        card->chip.put_header(0x4C, 0x01, below, 64);
        card->chip.curr = 0x4E;
        card->chip.isr = 0x01;
        card->interrupt();
        EXPECT_TRUE(net().received.empty());
        EXPECT_EQ(st().receive_faults, 1u);
        // The module recovers by going to CURR, not by following the header.
        EXPECT_EQ(card->ei()->next_rx_page, 0x4E);
        EXPECT_EQ(card->chip.bnry, 0x4D);
    }
}

// A header whose next page leads back to its own page fits an expectation for huge byte counts
// (through the 8-bit wrap, or one ring size below). Taken at its word the boundary never moves;
// it is dropped with the ring up to CURR, like any corrupt header.
TEST_F(ring_fixture, HeaderLeadingBackToItsOwnPageDropsTheRing) {
    const int pages = test_card::ring_end - test_card::ring_first;
    // The expected next page is page + 1 + count / 256. For 0xFF00 at 0x4C that is 76 + 1 + 255 =
    // 332, which is 76 again in 8 bits. For 51 * 256 it is 128, the ring's end, and 128 - 52 = 76.
    // At 0x60 with 50 * 256, 96 + 1 + 50 + 1 - 52 = 96.
    const struct {
        const char *what;
        u8 page, nxpg;
        u16 count;
    } rows[] = {
        {"expected page itself, 8-bit wrap", 0x4C, 0x4C, 0xFF00},
        {"expected page + 1, 8-bit wrap", 0x4C, 0x4C, 0xFE00},
        {"expected page - ring size", 0x4C, 0x4C, u16((pages - 1) * 256)},
        {"expected page + 1 - ring size", 0x60, 0x60, u16((pages - 2) * 256)},
        {"ring end from the first page", 0x4C, 0x80, u16((pages - 1) * 256)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        card->x.init(card->dev, 1);
        card->dev->stats = {};
        card->chip.bnry = u8(row.page - 1);
        card->ei()->next_rx_page = row.page;
        card->chip.put_header(row.page, 0x01, row.nxpg, row.count);
        // CURR lies three pages on, so a ring that was dropped can be told from one that stands
        // still.
        card->chip.curr = u8(row.page + 3);
        card->chip.isr = 0x01;
        card->interrupt();
        EXPECT_TRUE(net().received.empty());
        EXPECT_EQ(st().receive_faults, 1u);
        // The counts are far above 1522, yet no bad length is recorded: the next page is judged
        // before the length.
        EXPECT_EQ(st().bad_length_frames, 0u);
        EXPECT_EQ(card->ei()->next_rx_page, row.page + 3);
        EXPECT_EQ(card->chip.bnry, row.page + 2);
    }
}

TEST_F(ring_fixture, FailedAllocationLeavesTheFrameInTheRing) {
    // The card uses the loaded module, so it is destroyed before the reload and made again
    // afterwards.
    card.reset();
    load_with("msg_enable=7");   // mask 0x7F: receive errors reported
    card = std::make_unique<test_card>(*mod);
    card->open();
    card->chip.receive(frame_of(100, 1));
    card->chip.isr = 0x01;
    // Taken after the frame is stored but before the interrupt, these are the values a failed pass
    // must leave unchanged.
    u8 bnry = card->chip.bnry, next = card->ei()->next_rx_page;
    // Fails the receive buffer's allocation. The frame counts as a drop, but the ring pointers
    // stay, so it is delayed and not lost.
    host().fail_allocations_after = 0;
    card->interrupt();
    EXPECT_EQ(card->chip.bnry, bnry);
    EXPECT_EQ(card->ei()->next_rx_page, next);
    EXPECT_EQ(st().receive_drops, 1u);
    // The size in the message is the frame's 100 bytes, without the 4 extra bytes in the header's
    // count.
    EXPECT_EQ(log_count("eth0: Couldn't allocate a sk_buff of size 100\n"), 1);
    // the next call takes it
    host().fail_allocations_after = -1;
    card->chip.isr = 0x01;
    card->interrupt();
    EXPECT_EQ(net().received.size(), 1u);
}

TEST_F(ring_fixture, DeferredTimestampKeepsTheBufferWithTheHost) {
    net().defer_rx_timestamp = true;
    card->chip.receive(frame_of(80, 1));
    card->chip.isr = 0x01;
    card->interrupt();
    EXPECT_TRUE(net().received.empty());
    // The frame counts as received although the host holds it back for its timestamp. Passing it
    // to netif_rx as well would hand the same buffer over twice.
    EXPECT_EQ(st().frames_received, 1u);
    EXPECT_EQ(host().calls["netif_rx"], 0);
}

TEST_F(ring_fixture, ReceiveMessagesFollowTheMaskAndTheDebugSites) {
    card.reset();
    load_with("msg_enable=12");   // 0xFFF: ring status and receive errors
    card = std::make_unique<test_card>(*mod);
    card->open();
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        card->x.init(card->dev, 1);
        mod->set_debug(debug);
        host().log.clear();
        card->chip.receive(frame_of(59, 1));          // 63 bytes: bad length
        card->chip.receive(frame_of(100, 2), 0x02);   // bad status
        // Only the module's own pointer is moved. The boundary still leads to 0x4C, and the next
        // pages in the later messages, 0x4d and 0x4e, show that the module goes on from there.
        card->ei()->next_rx_page = 0x50;              // out of step with the boundary
        card->chip.isr = 0x01;
        card->interrupt();
        EXPECT_EQ(log_count("eth0: mismatched read page pointers 4c vs 50\n"), 1);
        // Only this message hangs on the debug switch; the other two are logged in both passes.
        EXPECT_EQ(log_count("eth0: bogus packet size: 63, status=0x1 nxpg=0x4d\n"), debug ? 1 : 0);
        EXPECT_EQ(log_count("eth0: bogus packet: status=0x2 nxpg=0x4e size=104\n"), 1);
        // The statistics are not cleared between the two passes, so the total is 1 and then 2: the
        // fault is counted whether or not its message is on.
        EXPECT_EQ(st().bad_length_frames, debug ? 1u : 2u);
    }
}

// No header from the wire makes the module reach outside the ring or the packet buffer.
TEST_F(ring_fixture, HostileHeadersStayInsideTheRing) {
    const u8 first = test_card::ring_first, end = test_card::ring_end;
    const int pages = end - first;
    struct hostile {
        u8 page, status, nxpg;
        u16 count;
    };
    // The first rows try limits by hand: counts 0, 3 and 4, next pages just outside the ring, and
    // frames that wrap at its end.
    std::vector<hostile> rows = {
        {first, 0x01, 0x00, 0},         {first, 0x01, 0xFF, 0xFFFF},     {first, 0x01, u8(first + 1), 3},
        {first, 0x01, u8(first + 1), 4}, {0x7F, 0x01, first, 1522},      {0x7F, 0x01, end, 64},
        {0x7F, 0x01, 0xFF, 64},         {first, 0x01, u8(first - 1), 64}, {first, 0x01, u8(first + 1 - pages), 64},
        {first, 0x01, u8(first + 2 - pages), 64}, {first, 0x01, u8(first + 6 - pages), 1522},
        {0x7E, 0x21, u8(0x7E + 7 - pages), 1522}, {first, 0x0F, first, 0x8000},
        // next page = this page, each fitting one of the four expectations
        {first, 0x01, first, 0xFF00}, {first, 0x01, first, 0xFE00}, {first, 0x01, first, 51 * 256},
        {0x60, 0x01, 0x60, 50 * 256}, {first, 0x01, end, 51 * 256},
    };
    // A fixed seed gives the same headers in every run, so a failing row can be repeated.
    std::mt19937 rng(7319);
    // Only the page is kept inside the ring, as that is the module's own pointer; status, next
    // page and count may take any value.
    for (int i = 0; i < 400; ++i)
        rows.push_back({u8(first + rng() % pages), u8(rng()), u8(rng()), u16(rng())});
    for (const auto &h : rows) {
        SCOPED_TRACE(::testing::Message() << "page " << int(h.page) << " nxpg " << int(h.nxpg) << " count " << h.count);
        card->x.init(card->dev, 1);
        card->chip.bnry = u8(h.page - 1);
        card->ei()->next_rx_page = h.page;
        card->chip.put_header(h.page, h.status, h.nxpg, h.count);
        // more garbage behind it, wherever the module goes next
        for (int p = first; p < end; ++p)
            if (p != h.page) card->chip.put_header(u8(p), u8(rng()), u8(rng()), u16(rng()));
        // CURR is put half a ring, 26 pages, ahead with wrap-around: page 0x4C gives 0x66 and page
        // 0x7F gives 0x65. It is thus never the page under test, and the ring is never empty.
        card->chip.curr = u8(first + (h.page - first + pages / 2) % pages);
        card->chip.isr = 0x01;
        card->header_pages.clear();
        card->interrupt();
        // The card's callbacks record transfers that leave their bounds; this stops at the first
        // row that causes one.
        ASSERT_TRUE(card->violations.empty()) << card->violations.front();
        // and the ring moves on: a header read twice in a row is a ring that stalls there
        ASSERT_FALSE(card->header_pages.empty());
        // Only neighbouring entries are compared: coming back to a page later, after a trip round
        // the ring, is allowed.
        for (usize i = 1; i < card->header_pages.size(); ++i)
            ASSERT_NE(card->header_pages[i], card->header_pages[i - 1]) << "stalls at pass " << i;
        EXPECT_GE(card->ei()->next_rx_page, first);
        EXPECT_LT(card->ei()->next_rx_page, end);
        EXPECT_GE(card->chip.bnry, first);
        EXPECT_LT(card->chip.bnry, end);
        // 1518 is the largest accepted count, 1522, less the 4 extra bytes.
        for (const auto &f : net().received) EXPECT_LE(f.bytes.size(), 1518u);
        net().received.clear();
    }
}

// ---- the transmit path

struct tx_fixture : ring_fixture {
    // Counts the frames the chip was told to send, resends included, not those merely copied to
    // the card.
    int frames_started() const { return int(card->chip.sends.size()); }
};

TEST_F(tx_fixture, ShortFrameIsPaddedToSixtyBytes) {
    auto f = frame_of(42, 9);
    EXPECT_EQ(card->send(f), 0);
    ASSERT_EQ(card->copied_to_card.size(), 1u);
    // The added bytes must be zero, so that no leftover memory goes out on the wire.
    std::vector<u8> want = f;
    want.resize(60, 0);
    EXPECT_EQ(card->copied_to_card[0], want);
    ASSERT_EQ(frames_started(), 1);
    EXPECT_EQ(card->chip.sends[0].length, 60);
    EXPECT_EQ(card->chip.sends[0].page, 0x40);
    EXPECT_EQ(st().octets_sent, 60u);
    // -1 marks buffer 1 as being sent. Buffer 2 is still free, which is why the queue's stop bit
    // is clear.
    EXPECT_EQ(card->ei()->tx1, -1);
    EXPECT_EQ(card->ei()->lasttx, -1);
    EXPECT_TRUE(card->ei()->mode_flags & ns7319::mode_txing);
    EXPECT_FALSE(card->dev->tx_queues[0].state & 1);
    EXPECT_EQ(net().freed_reasons, std::vector<int>{0});
}

TEST_F(tx_fixture, CopyRunsWithTheChipMaskedAndTheLineDisabled) {
    // The card's copy callback samples the lock, the interrupt line and the mask register during
    // the transfer; the expectations read those samples after the send has returned.
    card->send(frame_of(100, 1));
    EXPECT_TRUE(card->lock_held_at_copy);
    EXPECT_TRUE(card->line_disabled_at_copy);
    EXPECT_TRUE(card->masked_at_copy);
    EXPECT_EQ(card->imr_at_copy, 0x00);
    // and everything is undone afterwards
    EXPECT_EQ(card->chip.imr, 0x3F);
    EXPECT_TRUE(host().irq_disabled.empty());
    EXPECT_EQ(card->ei()->reg_lock.raw, 0u);
    EXPECT_FALSE(card->ei()->mode_flags & ns7319::mode_irqs_masked);
    EXPECT_TRUE(irqs_enabled());
}

TEST_F(tx_fixture, BothBuffersThenBusy) {
    auto f1 = frame_of(100, 1), f2 = frame_of(200, 2), f3 = frame_of(300, 3);
    EXPECT_EQ(card->send(f1), 0);
    EXPECT_EQ(card->send(f2), 0);
    // Buffer 2 cannot go out yet, so its field keeps the length for the later start, and the
    // backlog counts it.
    EXPECT_EQ(card->ei()->tx2, 200);
    EXPECT_EQ(card->ei()->tx_backlog, 1);
    EXPECT_TRUE(card->dev->tx_queues[0].state & 1);   // both in use: stopped
    EXPECT_EQ(frames_started(), 1);
    // The second buffer starts six pages after the first: 0x40 + 6 = 0x46.
    EXPECT_EQ(std::vector<u8>(card->chip.memory.begin() + 0x46 * 256, card->chip.memory.begin() + 0x46 * 256 + 200), f2);

    // 0x10 is the busy answer: the frame has not been taken and still belongs to the host, unlike
    // a dropped frame, which returns 0 and is freed.
    EXPECT_EQ(card->send(f3), 0x10);
    EXPECT_EQ(st().transmit_faults, 1u);
    EXPECT_TRUE(skb_live(card->kept));   // the host keeps it
    EXPECT_EQ(card->chip.imr, 0x3F);
    EXPECT_TRUE(host().irq_disabled.empty());

    // buffer 1 completes: buffer 2 goes out, the queue wakes
    card->chip.finish_send(0x01);
    EXPECT_EQ(card->interrupt(), 1);
    ASSERT_EQ(frames_started(), 2);
    EXPECT_EQ(card->chip.sends[1].page, 0x46);
    EXPECT_EQ(card->chip.sends[1].length, 200);
    // lasttx 2 records that buffer 2 was started last. Buffer 1 is free again, so the queue can
    // take a frame while buffer 2 is on its way.
    EXPECT_EQ(card->ei()->lasttx, 2);
    EXPECT_EQ(card->ei()->tx1, 0);
    EXPECT_EQ(card->ei()->tx2, -1);
    EXPECT_EQ(card->ei()->tx_backlog, 0);
    EXPECT_FALSE(card->dev->tx_queues[0].state & 1);
    EXPECT_EQ(st().frames_sent, 1u);

    // buffer 2 completes: idle
    card->chip.finish_send(0x01);
    card->interrupt();
    // After buffer 2 finishes with nothing waiting, lasttx is 10; the same case for buffer 1
    // leaves 20.
    EXPECT_EQ(card->ei()->lasttx, 10);
    EXPECT_FALSE(card->ei()->mode_flags & ns7319::mode_txing);
    EXPECT_EQ(st().frames_sent, 2u);
    // 100 + 200: the refused frame of 300 bytes was never added.
    EXPECT_EQ(st().octets_sent, 300u);
}

TEST_F(tx_fixture, BusyIsLoggedWithTransmitErrorMessages) {
    card.reset();
    load_with("msg_enable=8");   // 0xFF
    card = std::make_unique<test_card>(*mod);
    card->open();
    mod->set_debug(true);
    card->send(frame_of(100, 1));
    card->send(frame_of(200, 2));
    EXPECT_EQ(card->send(frame_of(300, 3)), 0x10);
    // The message shows the state at refusal: buffer 1 being sent (-1) and buffer 2 waiting with
    // 200 bytes.
    EXPECT_EQ(log_count("eth0: No Tx buffers free! tx1=-1 tx2=200 last=-1\n"), 1);
}

TEST_F(tx_fixture, OversizedFrameIsDroppedNotCopied) {
    // A buffer holds 6 * 256 = 1536 bytes, so 1537 is one too many. The return value is 0 because
    // the frame is consumed; asking the host to retry could never succeed.
    EXPECT_EQ(card->send(frame_of(1537, 1)), 0);
    EXPECT_TRUE(card->copied_to_card.empty());
    EXPECT_EQ(frames_started(), 0);
    EXPECT_EQ(st().transmit_faults, 1u);
    EXPECT_EQ(st().octets_sent, 0u);
    EXPECT_EQ(card->ei()->tx1, 0);
    EXPECT_EQ(card->send(frame_of(1536, 1)), 0);   // a full buffer still goes
    EXPECT_EQ(frames_started(), 1);
    EXPECT_EQ(card->chip.sends[0].length, 1536);

    // a length that would turn negative as an int is refused just the same
    sk_buff *skb = make_skb(frame_of(100, 2));
    // As a signed int this length is -16, which would pass a plain "greater than 1536" test.
    skb->frame_length = 0xFFFFFFF0u;
    EXPECT_EQ(card->x.ops->op_xmit(skb, card->dev), 0);
    EXPECT_FALSE(skb_live(skb));
    // The one copy is the 1536-byte frame; neither refused frame reached the card.
    EXPECT_EQ(card->copied_to_card.size(), 1u);
    EXPECT_EQ(st().transmit_faults, 2u);
}

TEST_F(tx_fixture, TimestampRequestIsHonoured) {
    card->send(frame_of(80, 1), tx_flag_sw_timestamp);
    card->send(frame_of(80, 1));
    // Both frames are offered to the host for a clone, but only the one that carries the flag gets
    // a software timestamp.
    EXPECT_EQ(net().tx_timestamp_clones, 2);
    EXPECT_EQ(net().tx_timestamps, 1);
}

TEST_F(tx_fixture, CompletionWithABogusLastBufferStillFreesIt) {
    card->send(frame_of(80, 1));
    // Buffer 1 is being sent, so lasttx should be -1 here; 2 contradicts tx1. The module logs this
    // and still frees the buffer, as transmission would otherwise stay blocked.
    card->ei()->lasttx = 2;
    card->chip.finish_send(0x01);
    card->interrupt();
    EXPECT_EQ(log_count("testcard: bogus last_tx_buffer 2, tx1=-1\n"), 1);
    EXPECT_EQ(card->ei()->tx1, 0);
    EXPECT_EQ(card->ei()->lasttx, 20);
}

TEST_F(tx_fixture, TransmitStatusCounters) {
    // An abort means the collision limit was reached, so it adds 16 collisions at once, while a
    // frame that was sent after colliding adds 1.
    const struct {
        u8 tsr;
        u64 sent, faults, collisions, aborted, carrier, fifo, heartbeat, late;
    } rows[] = {
        {0x01, 1, 0, 0, 0, 0, 0, 0, 0}, {0x05, 1, 0, 1, 0, 0, 0, 0, 0}, {0x08, 0, 1, 16, 1, 0, 0, 0, 0},
        {0x10, 0, 1, 0, 0, 1, 0, 0, 0}, {0x20, 0, 1, 0, 0, 0, 1, 0, 0}, {0x40, 0, 1, 0, 0, 0, 0, 1, 0},
        {0x80, 0, 1, 0, 0, 0, 0, 0, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(int(row.tsr));
        card->x.init(card->dev, 1);
        card->send(frame_of(80, 1));
        // Cleared after the send, so that the row's numbers come from the completion alone.
        card->dev->stats = {};
        card->chip.finish_send(row.tsr);
        // errors arrive as ISR 0x08; aborts and underruns are completions, the rest only counted
        card->interrupt();
        const netdev_stats &s = st();
        EXPECT_EQ(s.frames_sent, row.sent);
        EXPECT_EQ(s.transmit_faults, row.faults);
        EXPECT_EQ(s.collision_count, row.collisions);
        EXPECT_EQ(s.aborted_sends, row.aborted);
        EXPECT_EQ(s.carrier_losses, row.carrier);
        EXPECT_EQ(s.transmit_fifo_faults, row.fifo);
        EXPECT_EQ(s.heartbeat_faults, row.heartbeat);
        EXPECT_EQ(s.late_collisions, row.late);
        // 0x28 is tsr_aborted | tsr_underrun. For the other errors buffer 1 stays marked as being
        // sent, since only the statistics change.
        bool completed = (row.tsr & 0x01) || (row.tsr & 0x28);
        EXPECT_EQ(card->ei()->tx1, completed ? 0 : -1);
        card->chip.transmitting = false;
    }
}

TEST_F(tx_fixture, TimeoutResetsAndTogglesTheTransceiverWhenNothingEverWentOut) {
    mod->set_debug(true);
    card->send(frame_of(80, 1));
    card->dev->tx_queues[0].last_start = modhost::jiffies();   // the host notes the send
    // Moves the clock on by 123 ticks, which the message must report as t=123.
    modhost::jiffies() = modhost::jiffies() + 123;
    card->chip.isr = 0;
    card->chip.tsr = 0;
    card->x.ops->op_tx_timeout(card->dev, 0);
    // Nothing has ever been sent and no interrupt is pending, so the module tries the other
    // transceiver; a second time-out in the same state switches back.
    EXPECT_EQ(card->ei()->transceiver_select, 1);
    EXPECT_EQ(card->resets, 1);
    EXPECT_EQ(st().transmit_faults, 1u);
    EXPECT_EQ(log_count("eth0: Tx timed out, cable problem? TSR= 0, ISR= 0, t=123\n"), 1);
    EXPECT_EQ(card->chip.imr, 0x3F);   // started again
    EXPECT_EQ(card->chip.rcr, 0x04);
    // The frame being sent is given up: the restart frees both buffers and the queue runs again.
    EXPECT_EQ(card->ei()->tx1, 0);
    EXPECT_TRUE(host().irq_disabled.empty());
    EXPECT_FALSE(card->dev->tx_queues[0].state & 1);
    card->x.ops->op_tx_timeout(card->dev, 0);
    EXPECT_EQ(card->ei()->transceiver_select, 0);

    // with a frame sent once, or a pending ISR, the choice stays
    card->dev->stats.frames_sent = 1;
    card->x.ops->op_tx_timeout(card->dev, 0);
    EXPECT_EQ(card->ei()->transceiver_select, 0);
    card->dev->stats.frames_sent = 0;
    // Keeps the status bits set although the module acknowledges them, so the time-out handler
    // finds an interrupt pending.
    card->chip.sticky_isr = true;
    card->chip.isr = 0x02;
    // An aborted send changes the stated cause from a cable problem to excess collisions.
    card->chip.tsr = 0x08;
    card->x.ops->op_tx_timeout(card->dev, 0);
    EXPECT_EQ(card->ei()->transceiver_select, 0);
    EXPECT_EQ(log_count("eth0: Tx timed out, excess collisions. TSR=0x8, ISR=0x2, t=123\n"), 1);
}

// ---- interrupts

TEST_F(ring_fixture, InterruptWithNothingPendingWritesOnlyThePage) {
    card->chip.isr = 0;
    EXPECT_EQ(card->interrupt(), 0);
    // Selecting page 0 is needed before the status can be read there; with nothing pending no
    // acknowledgement may follow, and the return value 0 says the interrupt was not this card's.
    EXPECT_EQ(card->chip.writes(), (std::vector<sim_access>{{true, 0, 0x00, 0x20}}));
}

TEST_F(ring_fixture, InterruptLoopEndsAfterElevenPasses) {
    // The final acknowledgement of 0x3F depends on the interrupt messages being on. A status of
    // 0xFF, every bit set, is taken for a removed card and gives no warning.
    const struct {
        const char *what;
        int msg_enable;   // 10 gives 0x3FF (interrupt messages on)
        u8 status;
        bool acked, warned;
    } rows[] = {
        {"receive keeps coming, no interrupt messages", 0, 0x01, false, false},
        {"receive keeps coming, interrupt messages", 10, 0x01, true, true},
        {"card removed", 10, 0xFF, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        card.reset();
        load_with("msg_enable=" + std::to_string(row.msg_enable));
        card = std::make_unique<test_card>(*mod);
        card->open();
        card->chip.clear_trace();
        // The status never clears, so only the module's own limit can end the loop.
        card->chip.sticky_isr = true;
        card->chip.isr = row.status;
        EXPECT_EQ(card->interrupt(), 1);
        bool acked = false;
        for (const auto &w : card->chip.writes())
            if (w.page == 0 && w.reg == 0x07 && w.value == 0x3F) acked = true;
        EXPECT_EQ(acked, row.acked);
        char warn[80];
        // Prints the status with the prefix and two digits: 1 becomes 0x01.
        std::snprintf(warn, sizeof warn, "eth0: Too much work at interrupt, status %#2.2x\n", row.status);
        EXPECT_EQ(log_count(warn), row.warned ? 1 : 0);
        if (row.status == 0x01) {
            EXPECT_EQ(receive_calls(), 11);
        }
        card->chip.sticky_isr = false;
        card->chip.isr = 0;
        card->chip.transmitting = false;
    }
}

// Status 0x11 has both receive and overwrite set. The recovery empties the ring itself, so a
// separate receive pass in the same round would be a second one.
TEST_F(ring_fixture, OverwriteRunsOnlyTheOverrunRecovery) {
    card->chip.receive(frame_of(100, 1));
    card->chip.isr = 0x11;
    EXPECT_EQ(card->interrupt(), 1);
    EXPECT_EQ(receive_calls(), 1);
    EXPECT_EQ(net().received.size(), 1u);
    EXPECT_EQ(st().ring_overruns, 1u);
}

TEST_F(tx_fixture, OverrunRecoveryEmptiesTheRingAndResendsAnInterruptedFrame) {
    card->send(frame_of(100, 1));   // transmitter busy
    for (int i = 0; i < 3; ++i) card->chip.receive(frame_of(70, u8(i)));
    card->chip.isr = 0x10;
    card->chip.clear_trace();
    card->interrupt();
    EXPECT_EQ(net().received.size(), 3u);
    EXPECT_EQ(st().ring_overruns, 1u);
    // The recovery waits 10 ms after stopping the chip before it goes on.
    EXPECT_EQ(host().delay_us, 10000u);
    std::vector<u8> tcr, cr;
    for (const auto &w : card->chip.writes()) {
        // Offset 0x0D is the transmit configuration only on page 0, so the page is checked; the
        // command register is at offset 0 on both pages used and needs no such check.
        if (w.page == 0 && w.reg == 0x0D) tcr.push_back(w.value);
        if (w.reg == 0x00) cr.push_back(w.value);
    }
    // The transmitter is in loopback while the ring is emptied and goes back to normal afterwards.
    EXPECT_EQ(tcr, (std::vector<u8>{0x02, 0x00}));
    ASSERT_FALSE(cr.empty());
    EXPECT_EQ(cr[1], 0x21);   // stopped first (after the page select)
    EXPECT_NE(std::find(cr.begin(), cr.end(), 0x26), cr.end());   // sent again
    // One start from the original send and one from the recovery, because the stop cut the first
    // one off.
    EXPECT_EQ(card->chip.sends.size(), 2u);
}

TEST_F(tx_fixture, OverrunAfterTheSendCompletedDoesNotResend) {
    card->send(frame_of(100, 1));
    // With the transmit bit already set the frame is out; sending it again would put a duplicate
    // on the wire.
    card->chip.isr = 0x10 | 0x02;   // the send completed as well
    card->chip.tsr = 0x01;
    card->interrupt();
    EXPECT_EQ(card->chip.sends.size(), 1u);
    EXPECT_EQ(st().frames_sent, 1u);
}

TEST_F(tx_fixture, UnderrunGoesThroughCompletion) {
    card->send(frame_of(100, 1));
    // 0x20 is an underrun: the frame did not go out, but the buffer must still be freed.
    card->chip.finish_send(0x20);
    card->interrupt();
    EXPECT_EQ(st().transmit_fifo_faults, 1u);
    EXPECT_EQ(card->ei()->tx1, 0);
}

TEST_F(ring_fixture, InterruptFromAStoppedCardIsAcknowledged) {
    // Bit 0 of link_state says that the device is started. Without it the handler only
    // acknowledges what is pending and logs the event.
    card->dev->link_state &= ~u64(1);
    card->chip.isr = 0x05;
    EXPECT_EQ(card->interrupt(), 1);
    EXPECT_EQ(log_count("eth0: interrupt from stopped card\n"), 1);
    EXPECT_EQ(card->chip.isr, 0);
    card->dev->link_state |= 1;
}

TEST_F(ring_fixture, InterruptWhileMaskedKeepsTheMissedFrameTally) {
    // Sets the flag by hand, as if the interrupt had come in the middle of a transmit copy.
    card->ei()->mode_flags |= ns7319::mode_irqs_masked;
    card->chip.tally[2] = 5;
    card->chip.isr = 0x01;
    EXPECT_EQ(card->interrupt(), 0);
    EXPECT_EQ(log_count("eth0: Interrupted while interrupts are masked! isr=0x1 imr= 0\n"), 1);
    // On page 0 a read at offset 0x0F returns the missed-frame tally and clears it, not the mask.
    // Reading it there for the message would lose these five frames.
    EXPECT_EQ(card->chip.tally[2], 5);
    EXPECT_EQ(card->ei()->reg_lock.raw, 0u);
    card->ei()->mode_flags &= u8(~ns7319::mode_irqs_masked);
    EXPECT_EQ(card->x.get_stats(card->dev)->missed_frames, 5u);
}

TEST_F(ring_fixture, TallyOverflowIsCounted) {
    card->chip.tally[0] = 1;
    card->chip.tally[1] = 2;
    card->chip.tally[2] = 3;
    // The remote-DMA bit 0x40 is outside the enabled mask but must be acknowledged with the
    // counter bit, as the final status of 0 shows.
    card->chip.isr = 0x20 | 0x40;
    card->interrupt();
    EXPECT_EQ(st().alignment_faults, 1u);
    EXPECT_EQ(st().crc_faults, 2u);
    EXPECT_EQ(st().missed_frames, 3u);
    EXPECT_EQ(card->chip.isr, 0);
}

TEST_F(ring_fixture, PollRunsTheHandlerWithTheLineDisabled) {
    card->chip.receive(frame_of(64, 1));
    card->chip.isr = 0x01;
    // -1 would mean that the lock was never taken, so a poll that does nothing cannot pass.
    int depth_seen = -1;
    host().on_lock = [&](spinlock *, bool locked) {
        // Samples the disable depth at the moment the handler takes a lock; 1 means that the line
        // was switched off exactly once by then.
        if (locked) depth_seen = host().irq_disabled.count(test_card::irq) ? host().irq_disabled[test_card::irq] : 0;
    };
    card->x.ops->op_poll(card->dev);
    host().on_lock = nullptr;
    EXPECT_EQ(depth_seen, 1);
    EXPECT_EQ(net().received.size(), 1u);
    EXPECT_TRUE(host().irq_disabled.empty());
}

// ---- the register lock

// What reg_lock covers besides the registers: the transmit state, the ring pointer, the filter
// image, and the transmit-fault count the interrupt body keeps under it.
struct locked_state {
    s16 tx1, tx2, lasttx;
    u8 backlog, next_rx, flags;
    std::array<u8, 8> hash;
    u64 transmit_faults;
    bool operator==(const locked_state &) const = default;
};
locked_state locked_state_of(const test_card &c) {
    const ei_card_area *e = c.ei();
    // Only the two flag bits that change during operation are compared; the transfer-width bits
    // are fixed when the card is set up.
    locked_state st{e->tx1, e->tx2, e->lasttx, e->tx_backlog, e->next_rx_page,
                    u8(e->mode_flags & (ns7319::mode_txing | ns7319::mode_irqs_masked)), {},
                    c.dev->stats.transmit_faults};
    std::memcpy(st.hash.data(), e->multicast_hash, 8);
    return st;
}

// Every register access of each operation, and every change of the state above, happens under
// reg_lock: with local interrupts saved for the first `saved` accesses (all of them at -1), then
// with the device's line disabled where `line` says so.
TEST_F(Lib7319, EachOperationTouchesTheChipOnlyUnderTheLock) {
    auto frame = frame_of(100, 1);
    auto opened = [](test_card &c) { c.open(); };
    auto sending = [&](test_card &c) {
        c.open();
        c.send(frame);
    };
    // In a row, setup runs unobserved and run is the operation under test. saved 0 with line false
    // asks only for the lock, as in the interrupt handler.
    const struct {
        const char *what;
        std::function<void(test_card &)> setup, run;
        int saved;
        bool line;
    } rows[] = {
        {"receive mode", opened, [](test_card &c) { c.x.ops->op_rx_mode(c.dev); }, -1, false},
        {"statistics", opened, [](test_card &c) { c.x.ops->op_stats(c.dev); }, -1, false},
        {"open", nullptr, [](test_card &c) { c.open(); }, -1, false},
        {"close", opened, [](test_card &c) { c.x.ops->op_stop(c.dev); }, -1, false},
        {"transmit, idle", opened, [&](test_card &c) { c.send(frame); }, 1, true},
        {"transmit, second buffer", sending, [&](test_card &c) { c.send(frame); }, 1, true},
        {"transmit, busy",
         [&](test_card &c) {
             // Two sends fill both buffers, so the frame in run is the third and must be refused.
             sending(c);
             c.send(frame);
         },
         [&](test_card &c) { EXPECT_EQ(c.send(frame), 0x10); }, 1, true},
        {"transmit, oversized", opened, [](test_card &c) { c.send(frame_of(1537, 1)); }, -1, false},
        {"time-out", sending, [](test_card &c) { c.x.ops->op_tx_timeout(c.dev, 0); }, 2, true},
        {"interrupt",
         [&](test_card &c) {
             // One interrupt gets a received frame, a completed send and a tally overflow
             // together, so the three services all run under observation.
             sending(c);
             c.chip.receive(frame);
             c.chip.finish_send(0x01);
             c.chip.tally[1] = 2;
             c.chip.isr |= 0x20;
         },
         [](test_card &c) { EXPECT_EQ(c.interrupt(), 1); }, 0, false},
        {"overrun",
         [&](test_card &c) {
             sending(c);
             c.chip.receive(frame);
             c.chip.isr = 0x10;
         },
         [](test_card &c) { c.interrupt(); }, 0, false},
        {"poll",
         [&](test_card &c) {
             sending(c);
             c.chip.finish_send(0x08);
         },
         [](test_card &c) { c.x.ops->op_poll(c.dev); }, 0, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        test_card card(*mod);
        if (row.setup) row.setup(card);
        card.chip.clear_trace();
        // The setup may have reset the card already; only resets made by the operation are to be
        // checked.
        card.resets = 0;

        std::vector<std::string> outside;
        // The starting snapshot is taken before the run, so a change made ahead of the first lock
        // is noticed as well.
        locked_state last = locked_state_of(card);
        host().on_lock = [&](spinlock *l, bool locked) {
            if (l != &card.ei()->reg_lock) return;
            // The state at each acquisition must equal that at the previous release; any
            // difference arose while the lock was free.
            if (locked && !(locked_state_of(card) == last)) outside.push_back("before a lock");
            if (!locked) last = locked_state_of(card);
        };
        row.run(card);
        // The hook refers to locals of this pass and has to be removed before they go out of
        // scope.
        host().on_lock = nullptr;
        if (!(locked_state_of(card) == last)) outside.push_back("after the last release");
        EXPECT_TRUE(outside.empty()) << "state under reg_lock changed outside it, " << outside.front();

        for (usize i = 0; i < card.chip.trace.size(); ++i) {
            const sim_access &a = card.chip.trace[i];
            // The chip keeps one guard record for each access, so the same index serves both
            // lists.
            const sim_guard &g = card.chip.guards[i];
            SCOPED_TRACE(::testing::Message() << "access " << i << (a.write ? ": write " : ": read ") << "page "
                                              << int(a.page) << " reg " << int(a.reg) << " value " << int(a.value));
            EXPECT_TRUE(g.locked);
            // For the time-out row, with saved 2, accesses 0 and 1 need local interrupts off, and
            // from access 2 on the device's line must be disabled instead. With -1 the first
            // condition covers every access.
            if (row.saved < 0 || int(i) < row.saved) {
                EXPECT_TRUE(g.irqs_off);
            } else if (row.line) {
                EXPECT_TRUE(g.line_off);
            }
        }
        // Only an operation that called the card's reset has a recorded guard state to look at.
        if (card.resets) {
            EXPECT_TRUE(card.guard_at_reset.locked);
            EXPECT_TRUE(card.guard_at_reset.line_off);
        }
        EXPECT_EQ(card.ei()->reg_lock.raw, 0u);
        EXPECT_TRUE(host().irq_disabled.empty());
        EXPECT_TRUE(irqs_enabled());
        card.chip.transmitting = false;
    }
}

// ---- open, close, statistics

TEST_F(Lib7319, OpenSetsTheWatchdogAndClearsTheMaskUnderTheLock) {
    // Zero and negative time-outs are replaced by the default of 50 ticks; a positive one chosen
    // by the driver is kept.
    for (int watchdog : {0, -3, 500}) {
        SCOPED_TRACE(watchdog);
        test_card card(*mod);
        card.dev->tx_watchdog = watchdog;
        // Set beforehand, so that a cleared flag can only be the work of opening the device.
        card.ei()->mode_flags |= ns7319::mode_irqs_masked;
        // Starts as true, so the test fails if the lock is never released. Each release overwrites
        // the value, and the last one counts.
        bool masked_at_unlock = true;
        host().on_lock = [&](spinlock *l, bool locked) {
            if (!locked && l == &card.ei()->reg_lock)
                masked_at_unlock = card.ei()->mode_flags & ns7319::mode_irqs_masked;
        };
        card.open();
        host().on_lock = nullptr;
        EXPECT_FALSE(masked_at_unlock);
        EXPECT_EQ(card.dev->tx_watchdog, watchdog > 0 ? watchdog : 50);
        EXPECT_EQ(card.chip.imr, 0x3F);
        EXPECT_EQ(card.chip.rcr, 0x04);
        EXPECT_FALSE(card.dev->tx_queues[0].state & 1);
        EXPECT_TRUE(irqs_enabled());
    }
}

TEST_F(Lib7319, CloseStopsTheChipAndTheQueue) {
    test_card card(*mod);
    card.open();
    // The clock is moved on so that the queue's last_start can match only if closing refreshed it.
    modhost::jiffies() = modhost::jiffies() + 7;
    card.x.ops->op_stop(card.dev);
    EXPECT_EQ(card.chip.cr, 0x21);
    // Closing leaves the chip stopped, with every interrupt masked and the receiver in monitor
    // mode, 0x20.
    EXPECT_EQ(card.chip.imr, 0x00);
    EXPECT_EQ(card.chip.rcr, 0x20);
    EXPECT_TRUE(card.dev->tx_queues[0].state & 1);
    EXPECT_EQ(card.dev->tx_queues[0].last_start, modhost::jiffies());
    // op_stop was called directly, so the test clears the started bit itself.
    card.dev->link_state &= ~u64(1);
}

TEST_F(Lib7319, StatisticsReadTalliesOnlyWhenStarted) {
    test_card card(*mod);
    card.chip.tally[0] = 4;
    card.chip.tally[1] = 5;
    card.chip.tally[2] = 6;
    card.chip.clear_trace();
    netdev_stats *s = card.x.ops->op_stats(card.dev);
    EXPECT_EQ(s, &card.dev->stats);
    // The tallies clear when read, so a device that is not started must not be touched at all: an
    // empty trace rules out reads too.
    EXPECT_TRUE(card.chip.trace.empty());
    EXPECT_EQ(s->missed_frames, 0u);
    card.open();
    s = card.x.ops->op_stats(card.dev);
    // Opening leaves the tallies as they were, so the values set before it appear at the first
    // read on the started device.
    EXPECT_EQ(s->alignment_faults, 4u);
    EXPECT_EQ(s->crc_faults, 5u);
    EXPECT_EQ(s->missed_frames, 6u);
    s = card.x.ops->op_stats(card.dev);   // read-to-clear: nothing counted twice
    EXPECT_EQ(s->missed_frames, 6u);
}

} // namespace
