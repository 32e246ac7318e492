// The NS7319 Ethernet controller core: chip initialisation and receive mode, the receive ring,
// the two transmit buffers, interrupts and the device operations card drivers hand the host.

#include "drivers/net/ethernet/7319/lib7319.h"
#include "modules/host-abi/kstring.h"

using namespace ns7319;

// Runs a paged-register Ethernet chip over byte-wide ports and leaves the card-specific work
// (reset, and copying to and from card memory) to function pointers in ei_card_area. An outgoing
// frame is copied by ei_start_xmit into one of two card buffers and sent at once if the
// transmitter is idle; otherwise it waits until ei_tx_intr starts it. Incoming frames lie in a
// ring of 256-byte pages, which __ei_interrupt empties through ei_receive. The reg_lock guards the
// buffer state and the chip's register page selection, so code that switches to page 1 must return
// to page 0 before letting the lock go.
KI_MODULE_LICENSE("GPL");
KI_MODULE_DESCRIPTION("NS7319 Ethernet controller core");
KI_MODULE_AUTHOR("kernel-image developers");

static int msg_enable = 0;
KI_MODULE_PARAM_INT(msg_enable, 0444, "Debug message level (see zevol/netdevice for bitmap)");

static int version_printed;
static const char version[] = "7319:v1.10cvs 9/23/94 kernel-image developers\n";

// Message-level bits of msg_mask.
enum : u32 {
    msg_banner = 0x1, msg_probe = 0x2, msg_rx_err = 0x40, msg_tx_err = 0x80, msg_tx_queued = 0x100,
    msg_intr = 0x200, msg_rx_status = 0x800,
};

namespace {

// The register a number reaches also depends on the page last selected through reg_cr. The value
// comes first in outb, the port second.
inline void reg_write(const netdev *dev, u8 reg, u8 v) { outb(v, u16(dev->io_base + reg)); }
inline u8 reg_read(const netdev *dev, u8 reg) { return inb(u16(dev->io_base + reg)); }

void do_set_multicast_list(netdev *dev);
void ei_receive(netdev *dev);
void ei_tx_intr(netdev *dev);

// Setup callback of alloc_netdev_mqs: it runs inside the allocation, so the lock and message mask
// are ready before a card driver sees the device.
void ethdev_setup(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    ether_setup(dev);
    ei->reg_lock.raw = 0;
    int v = msg_enable;
    // The level becomes that many low bits: 3 gives (1 << 3) - 1 = 7. Negative values and those
    // above 31, which would be invalid shifts, give 0xC3: banner, probe, receive error and
    // transmit error messages.
    ei->msg_mask = (v > 31 || v < 0) ? 0xC3u : v == 0 ? 0u : (1u << v) - 1;
    // The counter is touched only when the banner bit is set, so the first device with that bit
    // prints the line and later ones stay quiet.
    if ((ei->msg_mask & msg_banner) && version_printed++ == 0) _printk(KI_LOG_INFO "%s", version);
}

// The one chip (re)initialisation; the caller holds reg_lock or owns the device.
void __NS7319_init(netdev *dev, int start) {
    ei_card_area *ei = ei_area(dev);
    reg_write(dev, reg_cr, cr_stop);
    u8 dcr = dcr_byte;
    // The byte-swap flag counts only together with wide transfers; on its own it changes nothing.
    if (ei->mode_flags & mode_wide_transfers)
        dcr = dcr_word | ((ei->mode_flags & mode_swap_bytes) ? dcr_swapped : 0);
    reg_write(dev, reg_dcr, dcr);
    reg_write(dev, reg_rbcr0, 0);
    reg_write(dev, reg_rbcr1, 0);
    // Monitor mode and loopback keep the chip off the wire while its ring pointers are rewritten.
    // They stay in force unless start is set.
    reg_write(dev, reg_rcr, rcr_monitor);
    reg_write(dev, reg_tcr, tcr_loopback);
    reg_write(dev, reg_tpsr, ei->tx_first_page);
    // Each slot holds 0 when its buffer is free, a positive length when a frame is loaded and
    // waiting, and -1 while it is being sent.
    ei->tx1 = ei->tx2 = 0;
    reg_write(dev, reg_pstart, ei->ring_first_page);
    // This is the empty state as ei_receive reads it. With a ring of pages 0x4C up to 0x80, BNRY
    // is 0x7F; one more is 0x80, which folds back to 0x4C and equals CURR, so no frame is seen.
    reg_write(dev, reg_bnry, u8(ei->ring_end_page - 1));
    ei->next_rx_page = ei->ring_first_page;
    reg_write(dev, reg_pstop, ei->ring_end_page);
    reg_write(dev, reg_isr, 0xFF);
    reg_write(dev, reg_imr, 0x00);
    // The station address and CURR are on register page 1. The chip stays stopped while they are
    // written, and the next cr_stop selects page 0 again.
    reg_write(dev, reg_cr, cr_page1_stop);
    for (int i = 0; i < 6; ++i) {
        reg_write(dev, u8(reg_par0 + i), dev->station_addr[i]);
        // The read-back happens only with probe messages on, and a mismatch is logged without
        // failing the initialisation.
        if ((ei->msg_mask & msg_probe) && reg_read(dev, u8(reg_par0 + i)) != dev->station_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    reg_write(dev, reg_curr, ei->ring_first_page);
    reg_write(dev, reg_cr, cr_stop);
    // A frame that was loaded or on its way is forgotten here, so the next ei_start_xmit finds
    // both buffers free and triggers its send directly.
    ei->mode_flags &= u8(~mode_txing);
    ei->tx1 = ei->tx2 = 0;
    if (!start) return;
    // Old status bits are cleared before the mask opens, so that events from before the restart
    // raise no interrupt. Loopback ends only once the chip runs, and reception is opened last.
    reg_write(dev, reg_isr, 0xFF);
    reg_write(dev, reg_imr, imr_all);
    reg_write(dev, reg_cr, cr_start);
    reg_write(dev, reg_tcr, tcr_normal);
    reg_write(dev, reg_rcr, rcr_broadcast);
    do_set_multicast_list(dev);
}

// Builds the 64-bit hash filter in memory, loads it through page 1, then picks the receive mode.
// The caller holds reg_lock, since an interrupt between the page switches would reach the wrong
// registers.
void do_set_multicast_list(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    bool promisc = dev->iface_flags & iff_promisc;
    bool allmulti = dev->iface_flags & iff_allmulti;
    if (promisc || allmulti) {
        // With every bit set, any multicast address passes the hash.
        memset(ei->multicast_hash, 0xFF, 8);
    } else {
        memset(ei->multicast_hash, 0, 8);
        for (int i = 0; i < dev->mcast_count; ++i) {
            u32 c = crc32_le(0xFFFFFFFFu, dev->mcast_list + 6 * i, 6);
            // A low CRC byte of 0x01 reverses to 0x80, and shifting by 2 gives 32: byte 4, bit 0
            // of the filter. Different addresses can share a bit, so the chip may also pass groups
            // that nobody asked for.
            u8 h = byte_rev_table[c & 0xFF] >> 2;   // top 6 bits of the bit-reversed CRC
            ei->multicast_hash[h >> 3] |= u8(1u << (h & 7));
        }
    }
    // No multicast frame is taken while the filter changes.
    if (netif_running(dev)) reg_write(dev, reg_rcr, rcr_broadcast);
    reg_write(dev, reg_cr, cr_page1);
    for (int i = 0; i < 8; ++i) reg_write(dev, u8(reg_mar0 + i), ei->multicast_hash[i]);
    reg_write(dev, reg_cr, cr_page0);
    if (promisc) reg_write(dev, reg_rcr, rcr_promiscuous);
    else if (allmulti || dev->mcast_count) reg_write(dev, reg_rcr, rcr_multicast);
    else reg_write(dev, reg_rcr, rcr_broadcast);
}

// BNRY one ring page behind `next`: for the ring's first page that is its last page, as the
// initialisation sets it. The page below the ring lies outside it, and a chip that never meets
// its boundary fills a whole lap over frames not yet taken.
void write_boundary(netdev *dev, int next) {
    // With ring pages 0x4C up to 0x80, next 0x50 gives 0x4F and next 0x4C gives 0x7F. ei_receive
    // undoes this by adding one and folding the result into the ring.
    const ei_card_area *ei = ei_area(dev);
    reg_write(dev, reg_bnry, u8((next == ei->ring_first_page ? ei->ring_end_page : next) - 1));
}

// Takes up to 9 frames out of the receive ring. The caller holds reg_lock; page 0 is selected.
void ei_receive(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    netdev_stats &st = dev->stats;
    const int first = ei->ring_first_page, end = ei->ring_end_page, pages = end - first;
    // Corrupt and badly sized frames use up a pass too, so a ring full of them cannot hold the
    // interrupt here.
    for (int pass = 0; pass < 9; ++pass) {
        // CURR, the page the chip fills next, is on register page 1, while BNRY is on page 0;
        // hence the switch there and back.
        reg_write(dev, reg_cr, cr_page1);
        u8 curr = reg_read(dev, reg_curr);
        reg_write(dev, reg_cr, cr_page0);
        int this_page = u8(reg_read(dev, reg_bnry) + 1);
        // A boundary outside the ring (the chip's word) is read as the ring's start.
        if (this_page >= end || this_page < first) this_page = first;
        if ((ei->msg_mask & msg_rx_status) && this_page != ei->next_rx_page &&
            !(this_page == 0 && curr == 0xFF))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_page, ei->next_rx_page);
        if (this_page == curr) break;

        ring_header h;
        ei->fetch_ring_header(dev, &h, this_page);
        int count = h.byte_count;
        int len = count - 4;
        // The byte count includes the 4-byte ring header. At page 0x7E with count 0x204, nf is
        // 0x81; in a ring of 0x4C up to 0x80 (0x34 pages) the wrapped value is 0x4D, after pages
        // 0x7E, 0x7F and 0x4C. The check below accepts either form, or one page more.
        int nf = (this_page + 1 + (count >> 8)) & 0xFF;
        int nx = h.nxpg;
        // A next page below the ring fits the wrapped expectations only by accident, and so does
        // one that leads back to this very page (huge byte counts do): the boundary would never
        // move and the ring would stall. Such a header is as corrupt as one that fits nothing.
        int next = nx >= end ? first : nx;
        if ((nx != nf && nx != nf + 1 && nx != nf - pages && nx != nf + 1 - pages) || nx < first ||
            next == this_page) {
            // Without a usable link the following frames cannot be found, so everything up to CURR
            // is given up and the ring counts as empty.
            ei->next_rx_page = curr;
            write_boundary(dev, curr);
            st.receive_faults++;
            continue;
        }
        // Less the 4-byte header, these bounds allow frames of 60 to 1518 bytes. A frame outside
        // them is counted and skipped, but its link was valid, so the boundary still moves past
        // it.
        if (count < 64 || count > 1522) {
            if (ei->msg_mask & msg_rx_status)
                KI_NETDEV_DBG(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", count, h.rx_status, h.nxpg);
            st.receive_faults++;
            st.bad_length_frames++;
        } else if ((h.rx_status & 0x0F) == 1) {
            // The two extra bytes are reserved in front, so that the header after the 14-byte
            // Ethernet header starts at offset 16, aligned. The allocation must not sleep because
            // reg_lock is held.
            sk_buff *skb = __netdev_alloc_skb(dev, unsigned(len + 2), ki_gfp_atomic);
            if (!skb) {
                if (ei->msg_mask & msg_rx_err)
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", len);
                // The boundary has not moved, so each later try that fails counts another drop for
                // the same frame.
                st.receive_drops++;
                break;   // the frame stays in the ring for the next call
            }
            skb_reserve(skb, 2);
            skb_put(skb, unsigned(len));
            // The offset skips the ring header: page 0x50 gives 0x5004. A frame may run past the
            // ring's last page, and the callback gets only start and length, so the wrap is its
            // job.
            ei->copy_from_ring(dev, len, skb, this_page * 256 + 4);
            skb->protocol_code = eth_type_trans(skb, dev);
            // The buffer belongs to the stack from here on; the counters below use len and the
            // header, not skb.
            if (!skb_defer_rx_timestamp(skb)) netif_rx(skb);
            st.frames_received++;
            st.octets_received += u64(len);
            if (h.rx_status & 0x20) st.multicast_received++;
        } else {
            if (ei->msg_mask & msg_rx_err)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", h.rx_status, h.nxpg, count);
            st.receive_faults++;
            if (h.rx_status & 0x08) st.receive_fifo_faults++;
        }
        if (nx >= end) netdev_notice(dev, "next frame inconsistency, %#2x\n", nx);
        ei->next_rx_page = u8(next);
        // The boundary moves only after the copy, because it hands the frame's pages back to the
        // chip for new data.
        write_boundary(dev, next);
    }
    reg_write(dev, reg_isr, isr_rx | isr_rx_err);
}

// Starts sending a frame already in card memory at the given page. The transmit command comes
// last, once length and page are loaded; 1514 bytes (0x5EA) go in as 0xEA and 0x05.
void trigger_send(netdev *dev, int length, int page) {
    reg_write(dev, reg_cr, cr_page0);
    if (reg_read(dev, reg_cr) & cr_txp) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    reg_write(dev, reg_tbcr0, u8(length & 0xFF));
    reg_write(dev, reg_tbcr1, u8(length >> 8));
    reg_write(dev, reg_tpsr, u8(page));
    reg_write(dev, reg_cr, cr_transmit);
}

// Stamps sends that the interrupt path starts from the waiting buffer, as these do not pass
// through ei_start_xmit at that moment. Several within one tick store the value once.
void note_queue_start(netdev *dev) {
    unsigned long now = jiffies;
    if (dev->tx_queues[0].last_start != now) dev->tx_queues[0].last_start = now;
}

// Frame sent (or aborted): count it and start the other buffer if it waits. reg_lock is held.
void ei_tx_intr(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    netdev_stats &st = dev->stats;
    // The status is read and the interrupt bit cleared before the other buffer starts; later, they
    // could belong to the new frame.
    u8 status = reg_read(dev, reg_tsr);
    reg_write(dev, reg_isr, isr_tx);
    ei->tx_backlog--;
    // Example: tx1 is -1 and tx2 is 60. The first buffer becomes free, the 60 waiting bytes go out
    // from the second, and tx2 turns to -1. The lasttx value only feeds the consistency checks and
    // messages: 1 or 2 for a send started here, negative for one from ei_start_xmit, 20 or 10 for
    // idle.
    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            _printk(KI_LOG_ERR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->card_name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->mode_flags |= mode_txing;
            trigger_send(dev, ei->tx2, ei->tx_first_page + tx_pages);
            note_queue_start(dev);
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->mode_flags &= u8(~mode_txing);
            ei->lasttx = 20;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            _printk(KI_LOG_ERR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->card_name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->mode_flags |= mode_txing;
            trigger_send(dev, ei->tx1, ei->tx_first_page);
            note_queue_start(dev);
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->mode_flags &= u8(~mode_txing);
            ei->lasttx = 10;
        }
    }
    if (status & tsr_collided) st.collision_count++;
    if (status & tsr_sent) {
        st.frames_sent++;
    } else {
        st.transmit_faults++;
        if (status & tsr_aborted) {
            st.aborted_sends++;
            // Ethernet gives up on a frame after 16 colliding attempts, so an abort stands for
            // that many.
            st.collision_count += 16;
        }
        if (status & tsr_carrier_lost) st.carrier_losses++;
        if (status & tsr_underrun) st.transmit_fifo_faults++;
        if (status & tsr_heartbeat) st.heartbeat_faults++;
        if (status & tsr_late_collision) st.late_collisions++;
    }
    netif_tx_wake_queue(&dev->tx_queues[0]);
}

void ei_tx_err(netdev *dev) {
    netdev_stats &st = dev->stats;
    u8 tsr = reg_read(dev, reg_tsr);
    reg_write(dev, reg_isr, isr_tx_err);
    // An abort or underrun ends the frame, so ei_tx_intr frees its buffer and does the counting;
    // returning here keeps the fault from being counted twice. The other errors are only counted
    // and leave the buffers alone.
    if (tsr & (tsr_aborted | tsr_underrun)) {
        ei_tx_intr(dev);
        return;
    }
    st.transmit_faults++;
    if (tsr & tsr_carrier_lost) st.carrier_losses++;
    if (tsr & tsr_heartbeat) st.heartbeat_faults++;
    if (tsr & tsr_late_collision) st.late_collisions++;
}

// The ring filled and the receiver stopped: empty it in loopback, then resume.
void ei_rx_overrun(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    // Must be read before the stop command overwrites the register.
    bool was_sending = reg_read(dev, reg_cr) & cr_txp;
    reg_write(dev, reg_cr, cr_stop);
    if (ei->msg_mask & msg_rx_err) KI_NETDEV_DBG(dev, "Receiver overrun\n");
    dev->stats.ring_overruns++;
    // Gives a frame under way time to end after the stop. This is a busy wait, since reg_lock is
    // held.
    ki_mdelay(10);
    reg_write(dev, reg_rbcr0, 0);
    reg_write(dev, reg_rbcr1, 0);
    bool resend = false;
    // A send that was cut off has left neither completion bit, and only that one is repeated. A
    // finished one keeps its bit for the interrupt loop, and repeating it would put the frame on
    // the wire twice.
    if (was_sending) resend = !(reg_read(dev, reg_isr) & (isr_tx | isr_tx_err));
    reg_write(dev, reg_tcr, tcr_loopback);
    reg_write(dev, reg_cr, cr_start);
    ei_receive(dev);
    reg_write(dev, reg_isr, isr_overwrite);
    reg_write(dev, reg_tcr, tcr_normal);
    // Length and page are still loaded from trigger_send, so the command alone repeats the frame.
    if (resend) reg_write(dev, reg_cr, cr_transmit);
}

// Reading clears the chip's tallies, so the values are added to the totals. Needs register page 0
// and reg_lock.
void read_tallies(netdev *dev) {
    dev->stats.alignment_faults += reg_read(dev, reg_cntr0);
    dev->stats.crc_faults += reg_read(dev, reg_cntr1);
    dev->stats.missed_frames += reg_read(dev, reg_cntr2);
}

// Returns 1 when the chip had something to report and 0 when it did not, as on a shared line.
// Status is read again after each pass, so events that arrive meanwhile are served in the same
// call, up to 11 passes.
int __ei_interrupt(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    _raw_spin_lock(&ei->reg_lock);
    if (ei->mode_flags & mode_irqs_masked) {
        // The transmit path has the chip masked (IMR 0). Register 0x0F would be the missed-frame
        // tally on page 0, which a read clears, so the mask is reported as the value written.
        u8 isr = reg_read(dev, reg_isr);
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", isr, 0);
        _raw_spin_unlock(&ei->reg_lock);
        return 0;
    }
    reg_write(dev, reg_cr, cr_page0);
    if (ei->msg_mask & msg_intr) KI_NETDEV_DBG(dev, "interrupt(isr=%#2.2x)\n", reg_read(dev, reg_isr));
    u8 status = reg_read(dev, reg_isr);
    if (!status) {
        _raw_spin_unlock(&ei->reg_lock);
        return 0;
    }
    for (int pass = 0; pass < 11; ++pass) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            reg_write(dev, reg_isr, status);
            _raw_spin_unlock(&ei->reg_lock);
            return 1;
        }
        // The overrun handler empties the ring itself, so the plain receive path is its
        // alternative and not a second step.
        if (status & isr_overwrite) ei_rx_overrun(dev);
        else if (status & (isr_rx | isr_rx_err)) ei_receive(dev);
        if (status & isr_tx) ei_tx_intr(dev);
        else if (status & isr_tx_err) ei_tx_err(dev);
        if (status & isr_counters) {
            read_tallies(dev);
            reg_write(dev, reg_isr, isr_counters);
        }
        if (status & isr_rdc) reg_write(dev, reg_isr, isr_rdc);
        reg_write(dev, reg_cr, cr_start);
        status = reg_read(dev, reg_isr);
        if (!status) {
            _raw_spin_unlock(&ei->reg_lock);
            return 1;
        }
    }
    if (ei->msg_mask & msg_intr) {
        reg_write(dev, reg_cr, cr_start);
        if (status != 0xFF) netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
        reg_write(dev, reg_isr, imr_all);
    }
    _raw_spin_unlock(&ei->reg_lock);
    return 1;
}

} // namespace

extern "C" {

// The size is what the card driver wants beyond the core's own area. Returns null on failure.
// Before opening the device, the card driver has to fill in io_base, the station address, the
// buffer and ring pages and the card callbacks, none of which is set here.
netdev *__alloc_ei_netdev(int size) {
    netdev *dev = alloc_netdev_mqs(size + int(sizeof(ei_card_area)), "eth%d", 0, ethdev_setup, 1, 1);
    if (!dev) return nullptr;
    dev->op_table = &ei_netdev_ops;
    return dev;
}

// Takes no lock itself, so the rule for __NS7319_init passes on to the caller.
void NS7319_init(netdev *dev, int start) { __NS7319_init(dev, start); }

int ei_open(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    // A driver that set no watchdog time gets 50 ticks before ei_tx_timeout can be called.
    if (dev->tx_watchdog <= 0) dev->tx_watchdog = 50;
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    __NS7319_init(dev, 1);
    netif_start_queue(dev);
    // Cleared before the lock goes, so that no other processor sees a stale mask.
    ei->mode_flags &= u8(~mode_irqs_masked);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    return 0;
}

int ei_close(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    // Leaves the chip stopped with its interrupts masked. Frames still waiting in the transmit
    // buffers are dropped without being counted.
    __NS7319_init(dev, 0);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    netif_stop_queue(dev);
    return 0;
}

// Returns 0 when the frame has been taken over and freed, even if it was too long to send, and
// 0x10 when both buffers are in use; then the stack keeps the frame and offers it again. The data
// must lie in one piece, as it is copied from skb->data by length.
int ei_start_xmit(sk_buff *skb, netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    // A transmit buffer holds 1536 bytes; a longer frame would spill into the next buffer.
    // Compared before narrowing, so that no length turns negative on the way.
    if (skb->frame_length > unsigned(tx_buffer_bytes)) {
        if (ei->msg_mask & msg_tx_err)
            netdev_err(dev, "frame of %u bytes does not fit a transmit buffer\n", skb->frame_length);
        // The interrupt body counts transmit faults under the lock; so does every other path.
        unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
        dev->stats.transmit_faults++;
        _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
        __dev_kfree_skb_any(skb, 0);
        return 0;
    }
    int length = int(skb->frame_length);
    const u8 *data = skb->data;
    // Ethernet needs at least 60 bytes before the checksum. A 42-byte frame gets 18 zero bytes, so
    // no old stack contents or memory past the frame goes out.
    u8 padded[60];
    if (length < 60) {
        memset(padded, 0, sizeof padded);
        memcpy(padded, data, usize(length));
        data = padded;
        length = 60;
    }

    // The chip is masked first, then its line disabled, and only then is the lock taken for the
    // long copy, so local interrupts stay enabled meanwhile. The nosync form does not wait for a
    // running handler; the lock keeps that one out, and the flag makes a late one back off.
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    reg_write(dev, reg_imr, 0x00);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    disable_irq_nosync(unsigned(dev->irq_line));
    _raw_spin_lock(&ei->reg_lock);
    ei->mode_flags |= mode_irqs_masked;

    int page;
    bool txing = ei->mode_flags & mode_txing;
    if (ei->tx1 == 0) {
        ei->tx1 = s16(length);
        page = ei->tx_first_page;
        if ((ei->msg_mask & msg_tx_queued) && ei->tx2 > 0)
            KI_NETDEV_DBG(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx, txing ? 1 : 0);
    } else if (ei->tx2 == 0) {
        ei->tx2 = s16(length);
        page = ei->tx_first_page + tx_pages;
        if ((ei->msg_mask & msg_tx_queued) && ei->tx1 > 0)
            KI_NETDEV_DBG(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx, txing ? 1 : 0);
    } else {
        if (ei->msg_mask & msg_tx_err)
            KI_NETDEV_DBG(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2, ei->lasttx);
        ei->mode_flags &= u8(~mode_irqs_masked);
        // The queue stops before the lock and the line are released, so the completion that frees
        // a buffer wakes it afterwards and the wake is not lost.
        netif_stop_queue(dev);
        reg_write(dev, reg_imr, imr_all);
        dev->stats.transmit_faults++;   // under the lock, as the interrupt body counts it
        _raw_spin_unlock(&ei->reg_lock);
        enable_irq(unsigned(dev->irq_line));
        return 0x10;
    }

    ei->copy_to_card(dev, length, data, page);

    // While another frame is on the wire, the positive length stored above is what tells
    // ei_tx_intr to start this one.
    if (ei->mode_flags & mode_txing) {
        ei->tx_backlog++;
    } else {
        ei->mode_flags |= mode_txing;
        trigger_send(dev, length, page);
        if (page == ei->tx_first_page) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    }
    // After a first frame tx1 is -1 and tx2 is 0, so the queue stays open. A second one sets tx2
    // to its length, and the queue closes until ei_tx_intr frees a buffer.
    if (ei->tx1 && ei->tx2) netif_stop_queue(dev);
    else netif_start_queue(dev);

    // The flag is cleared before the chip is unmasked, or the next interrupt would be taken for
    // one that came while masked.
    ei->mode_flags &= u8(~mode_irqs_masked);
    reg_write(dev, reg_imr, imr_all);
    _raw_spin_unlock(&ei->reg_lock);
    enable_irq(unsigned(dev->irq_line));

    // The timestamps need the skb, so they come before it is freed. The byte count below uses the
    // padded length: a 42-byte frame adds 60.
    skb_clone_tx_timestamp(skb);
    if (skb_tx_flags(skb) & tx_flag_sw_timestamp) skb_tstamp_tx(skb, nullptr);
    __dev_kfree_skb_any(skb, 0);
    dev->stats.octets_sent += u64(length);
    return 0;
}

void ei_tx_timeout(netdev *dev, unsigned int) {
    ei_card_area *ei = ei_area(dev);
    unsigned long now = jiffies;
    unsigned long sent = dev_trans_start(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    dev->stats.transmit_faults++;   // under the lock, as the interrupt body counts it
    u8 tsr = reg_read(dev, reg_tsr);
    u8 isr = reg_read(dev, reg_isr);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    KI_NETDEV_DBG(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
                  (tsr & tsr_aborted) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?",
                  tsr, isr, int(now - sent));
    // If no frame has ever been sent and no event is pending, the other transceiver is tried by
    // the reset below.
    if (!isr && !dev->stats.frames_sent) ei->transceiver_select ^= 1;
    // The same locking as in ei_start_xmit keeps local interrupts enabled during the reset. The
    // initialisation empties both transmit buffers, which is why the queue can be woken
    // afterwards.
    disable_irq_nosync(unsigned(dev->irq_line));
    _raw_spin_lock(&ei->reg_lock);
    ei->card_reset(dev);
    __NS7319_init(dev, 1);
    _raw_spin_unlock(&ei->reg_lock);
    enable_irq(unsigned(dev->irq_line));
    netif_tx_wake_queue(&dev->tx_queues[0]);
}

netdev_stats *ei_get_stats(netdev *dev) {
    // A stopped device returns the totals collected so far without touching the chip.
    if (!netif_running(dev)) return &dev->stats;
    ei_card_area *ei = ei_area(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    read_tallies(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    return &dev->stats;
}

void ei_set_multicast_list(netdev *dev) {
    ei_card_area *ei = ei_area(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    do_set_multicast_list(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
}

int ei_interrupt(int, void *dev_id) { return __ei_interrupt(static_cast<netdev *>(dev_id)); }

// Serves the chip without waiting for an interrupt. Unlike the nosync form, disable_irq waits for
// a running handler to end before the body is called here.
void ei_poll(netdev *dev) {
    disable_irq(unsigned(dev->irq_line));
    __ei_interrupt(dev);
    enable_irq(unsigned(dev->irq_line));
}

const netdev_op_table ei_netdev_ops = {
    .op_open = ei_open,
    .op_stop = ei_close,
    .op_xmit = ei_start_xmit,
    .op_rx_mode = ei_set_multicast_list,
    .op_set_address = eth_mac_addr,
    .op_check_address = eth_validate_addr,
    .op_tx_timeout = ei_tx_timeout,
    .op_stats = ei_get_stats,
    .op_poll = ei_poll,
};

// Nothing to set up: devices come into being when card drivers call __alloc_ei_netdev.
int ns7319_module_init() { return 0; }
void ns7319_module_exit() {}

} // extern "C"

KI_MODULE_INIT(ns7319_module_init);
KI_MODULE_EXIT(ns7319_module_exit);
