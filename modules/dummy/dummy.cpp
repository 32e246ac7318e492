// Network devices of link kind "dummy": every packet handed to them is counted as sent and
// freed; nothing is ever received.

#include "modules/host-abi/rtnl.h"
#include "modules/host-abi/services.h"

namespace {

constexpr u64 dummy_private_flags = 0x88000;
constexpr u64 dummy_features = 0x64FDD1069ull;
constexpr int link_attr_address = 1;
// The attribute length includes its 4-byte header, so a 6-byte Ethernet address gives 10.
constexpr u16 address_attr_length = 4 + 6;
constexpr unsigned name_enumerated = 1;
constexpr int drop_reason_not_specified = 1;

// Read while the module loads; zero or a negative value creates no device, but the link kind is
// still registered.
int numdummies = 1;

} // namespace

// One key for the whole module: every device's transmit busy lock shares its lock class.
struct lock_class_key_record {
    u64 opaque[2];
};
// This declaration gives the definition below its C linkage.
extern "C" lock_class_key_record qdisc_tx_busylock_key;
lock_class_key_record qdisc_tx_busylock_key;

KI_MODULE_PARAM_INT(numdummies, 0, "Number of dummy pseudo devices");

extern "C" {

// Declared ahead because the link kind's table refers to both before they are defined.
void dummy_setup(netdev *dev);
int dummy_validate(link_attribute **tb, link_attribute **data, void *report);

// Filter changes are accepted without effect, since there is no receive path to filter.
void set_multicast_list(netdev *) {}

// Called while a device is being registered. A failure here makes the registration fail, and the
// creator then frees the device. On success dummy_dev_uninit must release the counters.
int dummy_dev_init(netdev *dev) {
    void *counters = __alloc_percpu_gfp(sizeof(cpu_tx_counters), 16, ki_gfp_kernel);
    if (!counters) {
        dev->cpu_counters = nullptr;
        return -ki_enomem;
    }
    dev->cpu_counters = counters;
    dev->tx_busylock_key = &qdisc_tx_busylock_key;
    return 0;
}

void dummy_dev_uninit(netdev *dev) { free_percpu(dev->cpu_counters); }

// Lockless: each processor adds only to its own counters.
int dummy_xmit(sk_buff *skb, netdev *dev) {
    cpu_tx_counters *c = ki_this_cpu_ptr(static_cast<cpu_tx_counters *>(dev->cpu_counters));
    // The length has to be read before the packet is freed below.
    c->sent_bytes += skb->frame_length;
    c->sent_packets += 1;

    skb_clone_tx_timestamp(skb);
    if (skb_tx_flags(skb) & tx_flag_sw_timestamp) skb_tstamp_tx(skb, nullptr);
    // Both timestamp calls still need the packet, so freeing comes last. Returning 0 tells the
    // caller that the packet was consumed and must not be sent again.
    kfree_skb_reason(skb, drop_reason_not_specified);
    return 0;
}

// Sums the counters of all processors and fills in just the two transmit totals, leaving the other
// fields to the caller.
void dummy_get_stats64(netdev *dev, stats64_record *stats) {
    dev_lstats_read(dev, &stats->tx_packet_total, &stats->tx_byte_total);
}

int dummy_change_carrier(netdev *dev, bool on) {
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

void dummy_get_drvinfo(netdev *, driver_info_record *info) {
    // Six bytes hold the five letters and the terminating zero.
    strscpy(info->driver_name_text, "dummy", 6);
}

const netdev_op_table dummy_netdev_ops = {
    .op_init = dummy_dev_init,
    .op_uninit = dummy_dev_uninit,
    .op_open = nullptr,
    .op_stop = nullptr,
    .op_xmit = dummy_xmit,
    .op_features_check = nullptr,
    .op_select_queue = nullptr,
    .op_change_rx_flags = nullptr,
    .op_rx_mode = set_multicast_list,
    .op_set_address = eth_mac_addr,
    .op_check_address = eth_validate_addr,
    .op_ioctl = nullptr,
    .op_set_config = nullptr,
    .op_change_mtu = nullptr,
    .op_tx_timeout = nullptr,
    .op_stats64 = dummy_get_stats64,
    .op_stats = nullptr,
    .op_poll = nullptr,
    .op_carrier = dummy_change_carrier,
    .more = {},
};

const tool_op_table dummy_ethtool_ops = {
    .supported_flags = 0,
    .pad = 0,
    .op_driver_info = dummy_get_drvinfo,
    .op_link_state = nullptr,
    .op_timestamp_info = ethtool_op_get_ts_info,
    .more = {},
};

// With no creation or deletion callback of its own, the kind relies on the link core's default
// registering and unregistering.
link_kind_ops dummy_link_ops = {
    .list = {},
    .kind_name = "dummy",
    .priv_size = 0,
    .op_setup = dummy_setup,
    .op_validate = dummy_validate,
    .op_newlink = nullptr,
    .op_dellink = nullptr,
    .more = {},
};

void dummy_setup(netdev *dev) {
    // Must come first: it fills in Ethernet defaults, some of which the lines below override, such
    // as the multicast flag and the MTU limits.
    ether_setup(dev);

    dev->private_flags |= dummy_private_flags;
    dev->op_table = &dummy_netdev_ops;
    // The core frees the device after unregistering it, so nothing here frees a device that was
    // once registered.
    dev->free_on_unregister = 1;
    dev->tool_op_table = &dummy_ethtool_ops;

    dev->iface_flags |= iff_noarp;
    dev->iface_flags &= ~iff_multicast;

    dev->feature_bits |= dummy_features;
    // Copied after the features are set; done earlier, these two sets would lack them.
    dev->hw_feature_bits |= dev->feature_bits;
    dev->encap_feature_bits |= dev->feature_bits;

    // A random, locally administered unicast address.
    u8 addr[6];
    get_random_bytes(addr, sizeof addr);
    // Clears the group bit, then sets the local bit: 0x01 becomes 0x00 and then 0x02, while 0xFF
    // becomes 0xFE.
    addr[0] &= 0xFE;
    addr[0] |= 0x02;
    dev_addr_mod(dev, 0, addr, sizeof addr);
    dev->addr_origin = 1;

    // Replaces the Ethernet limits; a ceiling of 0 means no upper bound.
    dev->mtu_floor = 0;
    dev->mtu_ceiling = 0;
}

// A request without an address passes, because dummy_setup supplies one. A wrong length gives
// -EINVAL; a group or all-zero address gives -EADDRNOTAVAIL.
int dummy_validate(link_attribute **tb, link_attribute **, void *) {
    link_attribute *a = tb[link_attr_address];
    if (!a) return 0;
    if (a->length != address_attr_length) return -ki_einval;
    const u8 *addr = reinterpret_cast<const u8 *>(a + 1);
    bool all_zero = true;
    for (int i = 0; i < 6; ++i) all_zero = all_zero && addr[i] == 0;
    if ((addr[0] & 0x01) || all_zero) return -ki_eaddrnotavail;
    return 0;
}

int dummy_init_module() {
    // The registration calls with leading underscores expect these locks to be held already. They
    // are released in reverse order on every path.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0) goto out;

    // Stops at the first error, so the devices made so far can be undone together below.
    for (int i = 0; i < numdummies && !err; ++i) {
        netdev *dev = alloc_netdev_mqs(0, "dummy%d", name_enumerated, dummy_setup, 1, 1);
        if (!dev) {
            err = -ki_enomem;
        } else {
            // Set before registering, so that unregistering the kind also finds and deletes this
            // device.
            dev->link_kind = &dummy_link_ops;
            err = register_netdevice(dev);
            // A device that failed to register is not known to the core and has to be freed here.
            // A positive result counts as success and is set to 0, or the loop would stop.
            if (err < 0)
                free_netdev(dev);
            else
                err = 0;
        }
        __SCT__cond_resched();
    }
    // Also deletes the devices created in earlier rounds.
    if (err < 0) __rtnl_link_unregister(&dummy_link_ops);

out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

// This variant takes the locks itself and deletes the remaining devices of the kind.
void dummy_cleanup_module() { rtnl_link_unregister(&dummy_link_ops); }

} // extern "C"

KI_MODULE_INIT(dummy_init_module);
KI_MODULE_EXIT(dummy_cleanup_module);
KI_MODULE_LICENSE("GPL");
KI_MODULE_ALIAS("rtnl-link-dummy");
