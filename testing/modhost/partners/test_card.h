#pragma once
// A small card driver, as a card module outside this system would be: it uses only the exports
// of 7319 and the host. Its buffer-memory callbacks check every page, offset and length 7319
// hands them against the ring and the transmit buffers, and record what falls outside.

#include "drivers/net/ethernet/7319/lib7319.h"
#include "testing/modhost/partners/sim_chip.h"
#include "testing/modhost/net.h"

#include <string>
#include <vector>

struct lib7319_exports {
    decltype(&__alloc_ei_netdev) alloc;
    decltype(&NS7319_init) init;
    decltype(&ei_open) open;
    decltype(&ei_close) close;
    decltype(&ei_start_xmit) xmit;
    decltype(&ei_tx_timeout) tx_timeout;
    decltype(&ei_get_stats) get_stats;
    decltype(&ei_set_multicast_list) set_multicast_list;
    decltype(&ei_interrupt) interrupt;
    decltype(&ei_poll) poll;
    const netdev_op_table *ops;
    explicit lib7319_exports(const modhost::module &m);
};

struct test_card {
    static constexpr u16 io_base = 0x300;
    static constexpr int irq = 9;
    static constexpr u8 tx_first = 0x40, ring_first = 0x4C, ring_end = 0x80;

    test_card(const modhost::module &m, u8 mode_flags = 0, int private_size = 32);
    ~test_card();

    ei_card_area *ei() const { return ei_area(dev); }
    // The lock, the local interrupts and the line as the calling thread finds them.
    sim_guard guard_now() const;
    // The host's open: the device is marked started, then its open operation runs.
    void open();
    void close();
    int interrupt() { return x.interrupt(irq, dev); }
    int send(const std::vector<u8> &frame, u8 tx_flags = 0);

    lib7319_exports x;
    sim_chip chip{io_base};
    netdev *dev = nullptr;
    std::vector<std::string> violations;
    int resets = 0;
    sim_guard guard_at_reset;
    std::vector<int> header_pages;                 // per fetch_ring_header call
    std::vector<std::vector<u8>> copied_to_card;   // per copy_to_card call
    bool lock_held_at_copy = false, line_disabled_at_copy = false, masked_at_copy = false;
    u8 imr_at_copy = 0xFF;
    sk_buff *kept = nullptr;   // a buffer the module refused (busy), freed by the card
};
