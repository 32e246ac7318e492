/*
 * Names the registers and bits through which the core and a card driver work one chip, and lays
 * out the state the two share. ei_area finds that state at the start of the device's private
 * space, so the device must have been allocated with at least sizeof(ei_card_area), 128 bytes,
 * there. The function pointers in it do the card's own work: reset, header fetch and the two
 * copies. Static assertions pin the size and several offsets, so a moved field stops the build
 * instead of shifting what a separately built driver reads.
 */
#pragma once
// The NS7319 core's interface to card drivers: the chip's registers as used, the ei_card_area at
// the start of the device's private space, the ring header, and the exports.

#include "modules/host-abi/netdevice.h"

#include <stddef.h>

namespace ns7319 {

// Register offsets from io_base. Page 0 unless named otherwise.
enum : u8 {
    reg_cr = 0x00,
    reg_pstart = 0x01, reg_pstop = 0x02, reg_bnry = 0x03,
    reg_tpsr = 0x04, reg_tsr = 0x04,               // write / read
    reg_tbcr0 = 0x05, reg_tbcr1 = 0x06,
    reg_isr = 0x07,
    reg_rbcr0 = 0x0A, reg_rbcr1 = 0x0B,
    reg_rcr = 0x0C,
    reg_tcr = 0x0D, reg_cntr0 = 0x0D,
    reg_dcr = 0x0E, reg_cntr1 = 0x0E,
    reg_imr = 0x0F, reg_cntr2 = 0x0F,
    reg_par0 = 0x01, reg_curr = 0x07, reg_mar0 = 0x08,   // page 1
};

// Command values are combined bits: cr_transmit is cr_start with cr_txp, 0x22 | 0x04 = 0x26, and
// the page 1 values are the page 0 ones plus 0x40.
enum : u8 {
    cr_page0 = 0x20, cr_stop = 0x21, cr_start = 0x22, cr_transmit = 0x26, cr_page1 = 0x60,
    cr_page1_stop = 0x61, cr_txp = 0x04,
};

// imr_all covers the six bits from isr_rx to isr_counters; isr_rdc is not among them.
enum : u8 {
    isr_rx = 0x01, isr_tx = 0x02, isr_rx_err = 0x04, isr_tx_err = 0x08, isr_overwrite = 0x10,
    isr_counters = 0x20, isr_rdc = 0x40, imr_all = 0x3F,
};

enum : u8 {
    tsr_sent = 0x01, tsr_collided = 0x04, tsr_aborted = 0x08, tsr_carrier_lost = 0x10,
    tsr_underrun = 0x20, tsr_heartbeat = 0x40, tsr_late_collision = 0x80,
};

// Each wider receive mode contains the narrower one: 0x1C holds the bits of 0x0C, which holds
// 0x04.
enum : u8 {
    rcr_broadcast = 0x04, rcr_multicast = 0x0C, rcr_promiscuous = 0x1C, rcr_monitor = 0x20,
    tcr_normal = 0x00, tcr_loopback = 0x02, dcr_byte = 0x48, dcr_word = 0x49, dcr_swapped = 0x02,
};

// mode_flags
enum : u8 { mode_wide_transfers = 0x02, mode_swap_bytes = 0x04, mode_txing = 0x08, mode_irqs_masked = 0x10 };

inline constexpr int tx_pages = 6;                  // per transmit buffer
inline constexpr int tx_buffer_bytes = tx_pages * 256;

} // namespace ns7319

struct ring_header {
    u8 rx_status;
    u8 nxpg;
    u16 byte_count;   // little-endian, header included
};
static_assert(sizeof(ring_header) == 4);

struct ei_card_area {
    const char *card_name;
    void (*card_reset)(netdev *);
    void (*fetch_ring_header)(netdev *, ring_header *, int page);
    void (*copy_to_card)(netdev *, int count, const u8 *frame, int start_page);
    void (*copy_from_ring)(netdev *, int count, sk_buff *, int ring_offset);
    u8 card_own0[24];
    u8 multicast_hash[8];
    u8 mode_flags;
    u8 tx_first_page;
    u8 ring_first_page;
    u8 ring_end_page;
    u8 next_rx_page;
    u8 transceiver_select;
    u8 tx_backlog;
    u8 card_own1;
    // State of each transmit buffer: 0 when free, the frame's length while it waits, -1 while it
    // is being sent.
    s16 tx1;
    s16 tx2;
    s16 lasttx;
    u8 card_own2[18];
    spinlock reg_lock;
    u8 card_own3[12];
    u32 msg_mask;
    u8 card_own4[4];
};
static_assert(sizeof(ei_card_area) == 128);
static_assert(offsetof(ei_card_area, copy_from_ring) == 0x20);
static_assert(offsetof(ei_card_area, multicast_hash) == 0x40);
static_assert(offsetof(ei_card_area, mode_flags) == 0x48);
static_assert(offsetof(ei_card_area, tx_backlog) == 0x4E);
static_assert(offsetof(ei_card_area, tx1) == 0x50);
static_assert(offsetof(ei_card_area, lasttx) == 0x54);
static_assert(offsetof(ei_card_area, reg_lock) == 0x68);
static_assert(offsetof(ei_card_area, msg_mask) == 0x78);

inline ei_card_area *ei_area(const netdev *dev) { return static_cast<ei_card_area *>(netdev_priv(dev)); }

extern "C" {
netdev *__alloc_ei_netdev(int size);
void NS7319_init(netdev *dev, int start);
int ei_open(netdev *dev);
int ei_close(netdev *dev);
int ei_start_xmit(sk_buff *skb, netdev *dev);
void ei_tx_timeout(netdev *dev, unsigned int txqueue);
netdev_stats *ei_get_stats(netdev *dev);
void ei_set_multicast_list(netdev *dev);
int ei_interrupt(int irq, void *dev_id);
void ei_poll(netdev *dev);
extern const netdev_op_table ei_netdev_ops;
}
