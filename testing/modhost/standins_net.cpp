// Stand-ins for network devices and packet buffers.

#include "testing/modhost/internal.h"
#include "testing/modhost/net.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace modhost {

void log_vprintf(const std::string &prefix, int default_level, const char *fmt, va_list ap);

net_state &net() {
    static net_state n;
    return n;
}

// Live packet buffers are kept in a separate set and are not freed by this.
void net_state::reset() { *this = net_state{}; }

namespace {

void count(const char *name) { count_call(name); }

// Tells whether a pointer is a live buffer without reading through it, which would be wrong after
// a free.
std::set<const sk_buff *> &skbs() {
    static std::set<const sk_buff *> s;
    return s;
}

// Room past the data area, starting at end_off, where make_skb stores the transmit flags.
constexpr usize shared_info_size = 64;

// Gives an empty, zeroed buffer: data at the head, tail and length 0, end_off at the requested
// size. It does not ask allocation_allowed, so buffers made by a test are not subject to the
// failure limit.
sk_buff *new_skb(unsigned length) {
    auto *skb = static_cast<sk_buff *>(std::calloc(1, sizeof(sk_buff)));
    skb->head_ptr = static_cast<u8 *>(std::calloc(1, length + shared_info_size));
    skb->data = skb->head_ptr;
    skb->end_off = length;
    skbs().insert(skb);
    // Used by release_leftovers, which has already emptied the tracking map; that is why there is
    // no untrack here, unlike in drop_skb.
    track(skb, "packet buffer", [](const void *p) {
        auto *s = static_cast<sk_buff *>(const_cast<void *>(p));
        skbs().erase(s);
        std::free(s->head_ptr);
        std::free(s);
    });
    return skb;
}

void drop_skb(sk_buff *skb, const char *who) {
    // A buffer dropped twice is no longer in the set, so it is reported and its memory is not
    // touched.
    if (!skbs().erase(skb)) return fault(std::string(who) + ": not a live packet buffer");
    untrack(skb);
    std::free(skb->head_ptr);
    std::free(skb);
}

// Frees the queues along with the device; shared by free_netdev and the leftover release.
void netdev_release(const void *p) {
    auto *dev = static_cast<netdev *>(const_cast<void *>(p));
    std::free(dev->tx_queues);
    std::free(dev);
}

netdev *s_alloc_netdev_mqs(int priv, const char *name, unsigned char, void (*setup)(netdev *),
                           unsigned txqs, unsigned rxqs) {
    count("alloc_netdev_mqs");
    if (priv < 0 || txqs == 0 || rxqs == 0) {
        fault("alloc_netdev_mqs: bad arguments");
        return nullptr;
    }
    if (!allocation_allowed()) return nullptr;
    usize size = netdev_priv_offset + usize(priv);
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 131 & ~31 =
    // 128.
    auto *dev = static_cast<netdev *>(std::aligned_alloc(32, (size + 31) & ~usize(31)));
    std::memset(dev, 0, size);
    // The last byte stays zero from the memset, so a name that is too long is cut but still
    // terminated.
    std::strncpy(dev->name, name, sizeof dev->name - 1);
    dev->tx_queues = static_cast<netdev_queue *>(std::calloc(txqs, sizeof(netdev_queue)));
    for (unsigned i = 0; i < txqs; ++i) dev->tx_queues[i].dev = dev;
    dev->tx_queue_count = txqs;
    dev->rx_queue_count = rxqs;
    // The address pointer leads into the device itself, so drivers can copy an address there at
    // once.
    dev->station_addr = dev->addr_storage;
    dev->irq_line = -1;
    track(dev, "netdev " + std::string(name) + " (" + std::to_string(priv) + " private bytes)", netdev_release);
    // Runs last, on a device that is otherwise filled in, so its settings win over the defaults
    // above.
    if (setup) setup(dev);
    return dev;
}

void s_free_netdev(netdev *dev) {
    count("free_netdev");
    if (!untrack(dev)) return fault("free_netdev of a device the host did not allocate");
    netdev_release(dev);
}

void s_ether_setup(netdev *dev) {
    count("ether_setup");
    dev->hw_type = 1;
    // An Ethernet header is two 6-byte addresses and a 2-byte type.
    dev->hard_header_len = 14;
    dev->mtu = 1500;
    dev->mtu_floor = 68;
    dev->mtu_ceiling = 1500;
    dev->addr_len = 6;
    dev->iface_flags = iff_broadcast | iff_multicast;
    std::memset(dev->broadcast, 0xFF, 6);
}

// The low bit of the first byte marks a group address, which rules out multicast and broadcast
// alike; the zero address is refused too. 00:11:22:33:44:55 passes, 01:00:5E:00:00:01 does not.
bool valid_unicast(const u8 *a) {
    static const u8 zero[6] = {};
    return !(a[0] & 1) && std::memcmp(a, zero, 6) != 0;
}

int s_eth_mac_addr(netdev *dev, void *p) {
    count("eth_mac_addr");
    const u8 *a = static_cast<const u8 *>(p) + 2;   // the address record's data after its family
    // A refused address leaves the device's own one unchanged.
    if (!valid_unicast(a)) return -ki_eaddrnotavail;
    std::memcpy(dev->station_addr, a, 6);
    return 0;
}

int s_eth_validate_addr(netdev *dev) {
    count("eth_validate_addr");
    return valid_unicast(dev->station_addr) ? 0 : -ki_eaddrnotavail;
}

u16 s_eth_type_trans(sk_buff *skb, netdev *dev) {
    count("eth_type_trans");
    skb->dev = dev;
    if (skb->frame_length < 14) {
        fault("eth_type_trans: frame shorter than its header");
        return 0;
    }
    const u8 *h = skb->data;
    // 0 is a unicast frame, 1 broadcast, 2 other multicast. A unicast address is not compared with
    // the device's own.
    skb->pkt_type = (h[0] & 1) ? (std::memcmp(h, dev->broadcast, 6) == 0 ? 1 : 2) : 0;
    u16 proto;
    std::memcpy(&proto, h + 12, 2);   // network order, as the host keeps it
    // The header is stepped over, not erased: a 60-byte frame now shows 46 bytes, and netif_rx
    // still finds the header in front of data.
    skb->data += 14;
    skb->frame_length -= 14;
    return proto;
}

sk_buff *s_netdev_alloc_skb(netdev *dev, unsigned length, u32) {
    count("__netdev_alloc_skb");
    if (!allocation_allowed()) return nullptr;
    sk_buff *skb = new_skb(length);
    skb->dev = dev;
    return skb;
}

void *s_skb_put(sk_buff *skb, unsigned len) {
    count("skb_put");
    // Added in 64 bits so that a huge len cannot wrap around. With end_off 100 and tail 90, a len
    // of 10 fits and 11 does not.
    if (u64(skb->tail_off) + len > skb->end_off) {
        fault("skb_put past the end of the buffer");
        // The caller would write through the returned pointer, beyond the buffer, so the run stops
        // here.
        std::abort();
    }
    // The result is the old tail, where the new len bytes begin.
    void *p = skb->head_ptr + skb->tail_off;
    skb->tail_off += len;
    skb->frame_length += len;
    return p;
}

int s_netif_rx(sk_buff *skb) {
    count("netif_rx");
    received_frame f;
    // Relies on eth_type_trans having moved data by 14. For a 60-byte frame it steps back to the
    // start and copies 14 + 46 bytes.
    const u8 *start = skb->data - 14;
    f.bytes.assign(start, static_cast<const u8 *>(skb->data + skb->frame_length));
    f.protocol_code = skb->protocol_code;
    f.dev = skb->dev;
    net().received.push_back(std::move(f));
    // The buffer is consumed, so the caller must not touch it after this call; tests look at the
    // copy.
    drop_skb(skb, "netif_rx");
    return 0;
}

// True means the buffer has been taken, and the caller must not pass it on to netif_rx.
bool s_skb_defer_rx_timestamp(sk_buff *skb) {
    count("skb_defer_rx_timestamp");
    if (!net().defer_rx_timestamp) return false;
    drop_skb(skb, "skb_defer_rx_timestamp");   // the host keeps it (and here, drops it)
    return true;
}

// Transmit paths of several processors reach these at once.
std::mutex tx_timestamp_lock;
void s_skb_clone_tx_timestamp(sk_buff *) {
    std::lock_guard<std::mutex> g(tx_timestamp_lock);
    ++net().tx_timestamp_clones;
}
void s_skb_tstamp_tx(sk_buff *, void *) {
    std::lock_guard<std::mutex> g(tx_timestamp_lock);
    ++net().tx_timestamps;
}

void s_dev_kfree_skb_any(sk_buff *skb, int reason) {
    count("__dev_kfree_skb_any");
    // The reason is noted before the buffer is checked, so a bad free leaves both a reason and a
    // fault.
    net().freed_reasons.push_back(reason);
    drop_skb(skb, "__dev_kfree_skb_any");
}

unsigned long s_dev_trans_start(netdev *dev) {
    count("dev_trans_start");
    return dev->tx_queues[0].last_start;
}

void s_netif_tx_wake_queue(netdev_queue *q) {
    ++net().queue_wakes;
    // Clears the stopped bit alone and leaves other state bits as they are.
    q->state &= ~(u64(1) << queue_stopped_bit);
}

void dev_log(int level, const netdev *dev, const char *fmt, va_list ap) {
    log_vprintf(std::string(dev ? dev->name : "(no device)") + ": ", level, fmt, ap);
}

// Each printer needs a body of its own, since variable arguments can be passed on only as a
// va_list.
#define MODHOST_DEV_PRINT(fn, level)                                                         \
    void fn(const netdev *dev, const char *fmt, ...) {                                       \
        count(#fn);                                                                          \
        va_list ap;                                                                          \
        va_start(ap, fmt);                                                                   \
        dev_log(level, dev, fmt, ap);                                                        \
        va_end(ap);                                                                          \
    }
// The numbers are the kernel's log levels, from 3 for errors to 6 for information; debug prints
// use 7.
MODHOST_DEV_PRINT(s_netdev_err, 3)
MODHOST_DEV_PRINT(s_netdev_warn, 4)
MODHOST_DEV_PRINT(s_netdev_notice, 5)
MODHOST_DEV_PRINT(s_netdev_info, 6)

void s_dynamic_netdev_dbg(debug_site *site, const netdev *dev, const char *fmt, ...) {
    count("__dynamic_netdev_dbg");
    // The calling code is expected to test the site's flag first. The message is logged even after
    // the fault.
    if (!(site->flags & debug_site_on)) fault("debug print from a site that is switched off");
    va_list ap;
    va_start(ap, fmt);
    dev_log(7, dev, fmt, ap);
    va_end(ap);
}

// The host's reflected CRC-32 without pre- or post-inversion.
u32 s_crc32_le(u32 crc, const u8 *p, usize len) {
    while (len--) {
        crc ^= *p++;
        // The mask is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch. Starting a step from 1 gives 0xEDB88320.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

u8 *byte_rev_slot;

} // namespace

// Builds a full buffer with no room behind the frame, owned by the caller until a transmit path
// consumes it or free_skb is called.
sk_buff *make_skb(const std::vector<u8> &frame, u8 tx_flags) {
    sk_buff *skb = new_skb(unsigned(frame.size()));
    std::memcpy(skb->data, frame.data(), frame.size());
    skb->tail_off = unsigned(frame.size());
    skb->frame_length = unsigned(frame.size());
    skb->head_ptr[skb->end_off + shared_info_tx_flags] = tx_flags;
    return skb;
}

void free_skb(sk_buff *skb) { drop_skb(skb, "free_skb"); }
// Compares addresses only, so it may be asked about a buffer that is already freed.
bool skb_live(const sk_buff *skb) { return skbs().count(skb) != 0; }

MODHOST_FUNC(alloc_netdev_mqs, s_alloc_netdev_mqs);
MODHOST_FUNC(free_netdev, s_free_netdev);
MODHOST_FUNC(ether_setup, s_ether_setup);
MODHOST_FUNC(eth_mac_addr, s_eth_mac_addr);
MODHOST_FUNC(eth_validate_addr, s_eth_validate_addr);
MODHOST_FUNC(eth_type_trans, s_eth_type_trans);
MODHOST_FUNC(__netdev_alloc_skb, s_netdev_alloc_skb);
MODHOST_FUNC(skb_put, s_skb_put);
MODHOST_FUNC(netif_rx, s_netif_rx);
MODHOST_FUNC(skb_defer_rx_timestamp, s_skb_defer_rx_timestamp);
MODHOST_FUNC(skb_clone_tx_timestamp, s_skb_clone_tx_timestamp);
MODHOST_FUNC(skb_tstamp_tx, s_skb_tstamp_tx);
MODHOST_FUNC(__dev_kfree_skb_any, s_dev_kfree_skb_any);
MODHOST_FUNC(dev_trans_start, s_dev_trans_start);
MODHOST_FUNC(netif_tx_wake_queue, s_netif_tx_wake_queue);
MODHOST_FUNC(netdev_err, s_netdev_err);
MODHOST_FUNC(netdev_warn, s_netdev_warn);
MODHOST_FUNC(netdev_notice, s_netdev_notice);
MODHOST_FUNC(netdev_info, s_netdev_info);
MODHOST_FUNC(__dynamic_netdev_dbg, s_dynamic_netdev_dbg);
MODHOST_FUNC(crc32_le, s_crc32_le);
MODHOST_DATA(byte_rev_table, u8[256], byte_rev_slot, [](void *p) {
    auto *t = static_cast<u8 *>(p);
    // Fills in each byte with its bits in reverse order: 0x01 maps to 0x80, and 0x12, with bits 1
    // and 4 set, to 0x40 | 0x08 = 0x48.
    for (int i = 0; i < 256; ++i) {
        u8 r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= u8(0x80 >> b);
        t[i] = r;
    }
});

} // namespace modhost
