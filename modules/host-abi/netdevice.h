/*
 * Fixes the memory layout that a network module and its host agree on, so member order and width
 * are the interface itself. A netdev points to the operation tables through which the host calls
 * into the module, and to the transmit queues whose state the module switches. Frames travel as
 * sk_buff records. A module keeps its own state behind the netdev and reaches it with netdev_priv.
 * The inline helpers work directly on these records, while the functions declared extern "C" are
 * the host's own.
 */
#pragma once
// The host's network device records and operations, in the host's layout, as network modules
// and the test host both see them.

#include "modules/host-abi/kernel.h"

struct netdev;
struct sk_buff;

// The host's legacy statistics record (u64 counters in the host's order).
struct netdev_stats {
    u64 frames_received;
    u64 frames_sent;
    u64 octets_received;
    u64 octets_sent;
    u64 receive_faults;
    u64 transmit_faults;
    u64 receive_drops;
    u64 send_drops;
    u64 multicast_received;
    u64 collision_count;
    u64 bad_length_frames;
    u64 ring_overruns;
    u64 crc_faults;
    u64 alignment_faults;
    u64 receive_fifo_faults;
    u64 missed_frames;
    u64 aborted_sends;
    u64 carrier_losses;
    u64 transmit_fifo_faults;
    u64 heartbeat_faults;
    u64 late_collisions;
    u64 compressed_received;
    u64 compressed_sent;
};
// Catches a lost, added or resized counter, though not two swapped ones. The 23 counters take 184
// bytes, and netdev embeds this record by value, so another size would also shift the fields after
// `stats`.
static_assert(sizeof(netdev_stats) == 23 * 8);

// The host's 64-bit statistics record.
struct stats64_record {
    u64 rx_packet_total;
    u64 tx_packet_total;
    u64 rx_byte_total;
    u64 tx_byte_total;
    u64 rx_error_total;
    u64 tx_error_total;
    u64 rx_drop_total;
    u64 tx_drop_total;
    u64 multicast_total;
    u64 collision_total;
    // The ten named counters and these 14 make 24 words, 192 bytes; dropping the tail would leave
    // a buffer shorter than the record the host knows.
    u64 more[14];
};

// Transmit queue: `state` bit 0 = stopped.
struct netdev_queue {
    netdev *dev;
    u64 last_start;
    u64 state;
    u64 reserved;
};
// A bit number for ki_set_bit and ki_clear_bit, not a mask: a stopped queue has the value 1 in
// this bit of `state`.
inline constexpr unsigned queue_stopped_bit = 0;

// Each text field holds at most 31 characters and the terminating zero, so fill it with a bounded
// copy.
struct driver_info_record {
    u32 cmd;
    char driver_name_text[32];
    char version_text[32];
    char firmware_text[32];
    char bus_text[32];
    char more[44];
};

// The payload follows this 4-byte header directly. Since `length` counts the header, an attribute
// carrying a 6-byte address has length 10.
struct link_attribute {
    u16 length;   // header included
    u16 type;
};

// The host finds an operation by its position, so slots declared as void * must stay even if no
// module fills them. op_xmit, for example, is the fifth pointer, at byte 32.
struct netdev_op_table {
    int (*op_init)(netdev *);
    void (*op_uninit)(netdev *);
    int (*op_open)(netdev *);
    int (*op_stop)(netdev *);
    int (*op_xmit)(sk_buff *, netdev *);
    void *op_features_check;
    void *op_select_queue;
    void (*op_change_rx_flags)(netdev *, int);
    void (*op_rx_mode)(netdev *);
    int (*op_set_address)(netdev *, void *);
    int (*op_check_address)(netdev *);
    void *op_ioctl;
    void *op_set_config;
    int (*op_change_mtu)(netdev *, int);
    void (*op_tx_timeout)(netdev *, unsigned int);
    void (*op_stats64)(netdev *, stats64_record *);
    netdev_stats *(*op_stats)(netdev *);
    void (*op_poll)(netdev *);
    int (*op_carrier)(netdev *, bool);
    void *more[8];
};

struct tool_op_table {
    u32 supported_flags;
    // Spells out the gap that alignment needs anyway: op_driver_info starts at byte 8.
    u32 pad;
    void (*op_driver_info)(netdev *, driver_info_record *);
    void *op_link_state;
    int (*op_timestamp_info)(netdev *, void *);
    void *more[8];
};

struct link_kind_ops {
    void *list[2];
    const char *kind_name;
    usize priv_size;
    void (*op_setup)(netdev *);
    int (*op_validate)(link_attribute **link_attrs, link_attribute **data_attrs, void *report);
    void *op_newlink;
    void *op_dellink;
    void *more[8];
};

// iface_flags
enum : u32 { iff_up = 0x1, iff_broadcast = 0x2, iff_noarp = 0x80, iff_promisc = 0x100, iff_allmulti = 0x200, iff_multicast = 0x1000 };
// link_state
inline constexpr unsigned link_started_bit = 0;

struct netdev {
    char name[16];
    u64 io_base;
    s32 irq_line;
    u32 iface_flags;
    u64 link_state;
    u64 private_flags;
    const netdev_op_table *op_table;
    // The leading :: names the type, which the member of the same name would otherwise hide inside
    // this struct.
    const ::tool_op_table *tool_op_table;
    const link_kind_ops *link_kind;
    u64 feature_bits;
    u64 hw_feature_bits;
    u64 encap_feature_bits;
    u32 mtu;
    u32 mtu_floor;
    u32 mtu_ceiling;
    u16 hw_type;
    u16 hard_header_len;
    u8 addr_len;
    u8 addr_origin;
    u8 free_on_unregister;
    u8 reg_state;
    u32 carrier_ok;
    u8 *station_addr;
    u8 addr_storage[32];
    u8 broadcast[32];
    const u8 *mcast_list;      // mcast_count addresses of 6 bytes
    s32 mcast_count;
    s32 tx_watchdog;
    netdev_queue *tx_queues;
    u32 tx_queue_count;
    u32 rx_queue_count;
    void *cpu_counters;
    const void *tx_busylock_key;
    netdev_stats stats;
    void *host_data;
    u64 reserved[8];
};

// Rounds the record's size up to a multiple of 32. With 8-byte pointers sizeof(netdev) is 496, so
// (496 + 31) & ~31 gives 512.
inline constexpr usize netdev_priv_offset = (sizeof(netdev) + 31) & ~usize(31);
// Pure address arithmetic, with no check of `dev`: a null device yields a small non-null pointer.
// The result is usable only if the device was allocated with private room, the sizeof_priv
// argument of alloc_netdev_mqs.
inline void *netdev_priv(const netdev *dev) {
    return const_cast<u8 *>(reinterpret_cast<const u8 *>(dev)) + netdev_priv_offset;
}

// `data` is a pointer, but tail_off and end_off are offsets from head_ptr, so code that moves the
// start or end of the contents must not mix the two.
struct sk_buff {
    sk_buff *next;
    sk_buff *prev;
    netdev *dev;
    u32 frame_length;
    u32 data_length;
    u16 protocol_code;
    u8 pkt_type;
    u8 pad0;
    u32 pad1;
    u8 *head_ptr;
    u8 *data;
    u32 tail_off;
    u32 end_off;
    void *host_data;
};

// At head_ptr + end_off.
struct buffer_shared_info {
    u8 nr_frags;
    u8 flags;
    u16 meta_len;
    u8 tx_flags_unused;
};
inline constexpr usize shared_info_tx_flags = 3;
inline constexpr u8 tx_flag_sw_timestamp = 0x02;

inline u8 skb_tx_flags(const sk_buff *skb) { return skb->head_ptr[skb->end_off + shared_info_tx_flags]; }
// Leaves headroom in a still empty buffer, before skb_put adds contents. Both ends move together,
// so the buffer stays empty and the lengths need no change; the room is not checked. With n = 2,
// the payload behind a 14-byte Ethernet header starts 16 bytes past the old `data`.
inline void skb_reserve(sk_buff *skb, unsigned n) {
    skb->data += n;
    skb->tail_off += n;
}

extern "C" {
netdev *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                         void (*setup)(netdev *), unsigned int txqs, unsigned int rxqs);
void free_netdev(netdev *dev);
void ether_setup(netdev *dev);
int eth_mac_addr(netdev *dev, void *p);
int eth_validate_addr(netdev *dev);
u16 eth_type_trans(sk_buff *skb, netdev *dev);
sk_buff *__netdev_alloc_skb(netdev *dev, unsigned int length, u32 gfp_mask);
void *skb_put(sk_buff *skb, unsigned int len);
int netif_rx(sk_buff *skb);
bool skb_defer_rx_timestamp(sk_buff *skb);
void skb_clone_tx_timestamp(sk_buff *skb);
void skb_tstamp_tx(sk_buff *orig_skb, void *hwtstamps);
void __dev_kfree_skb_any(sk_buff *skb, int reason);
unsigned long dev_trans_start(netdev *dev);
void netif_tx_wake_queue(netdev_queue *q);
void netdev_err(const netdev *dev, const char *format, ...);
void netdev_warn(const netdev *dev, const char *format, ...);
void netdev_notice(const netdev *dev, const char *format, ...);
void netdev_info(const netdev *dev, const char *format, ...);
void __dynamic_netdev_dbg(debug_site *site, const netdev *dev, const char *fmt, ...);
u32 crc32_le(u32 crc, const u8 *p, usize len);
extern const u8 byte_rev_table[256];
}

// A debug line of a device, printed only while its site is switched on.
#define KI_NETDEV_DBG(dev, fmt, ...)                                                         \
    do {                                                                                     \
        KI_DEBUG_SITE(ki_site_, fmt);                                                        \
        if (__builtin_expect(ki_site_.flags & debug_site_on, 0))                             \
            __dynamic_netdev_dbg(&ki_site_, dev, fmt __VA_OPT__(, ) __VA_ARGS__);            \
    } while (0)

// Only clears the stopped bit of queue 0, so the device needs at least one queue. It does not
// schedule waiting frames, which netif_tx_wake_queue does.
inline void netif_start_queue(netdev *dev) { ki_clear_bit(queue_stopped_bit, &dev->tx_queues[0].state); }
inline void netif_stop_queue(netdev *dev) {
    // Stamped before the bit is set, so the queue is not marked stopped while it still carries an
    // old start time.
    dev->tx_queues[0].last_start = jiffies;
    ki_set_bit(queue_stopped_bit, &dev->tx_queues[0].state);
}
// Tells whether the device is started, whatever its queue does: netif_stop_queue does not change
// the answer.
inline bool netif_running(const netdev *dev) { return ki_test_bit(link_started_bit, &dev->link_state); }
