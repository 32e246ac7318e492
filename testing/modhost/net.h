#pragma once
// The network side of the test host: devices, packet buffers and what the stand-ins saw.

#include "testing/modhost/modhost.h"
#include "modules/host-abi/netdevice.h"

#include <vector>

namespace modhost {

struct received_frame {
    std::vector<u8> bytes;     // from the Ethernet header on
    u16 protocol_code;
    netdev *dev;
};

struct net_state {
    std::vector<received_frame> received;    // handed to netif_rx
    std::vector<int> freed_reasons;          // __dev_kfree_skb_any / kfree_skb_reason
    int tx_timestamp_clones = 0;             // skb_clone_tx_timestamp
    int tx_timestamps = 0;                   // skb_tstamp_tx
    int queue_wakes = 0;                     // netif_tx_wake_queue
    bool defer_rx_timestamp = false;         // skb_defer_rx_timestamp's answer
    void reset();
};
net_state &net();

// A packet buffer as the host's transmit path hands it to a driver.
sk_buff *make_skb(const std::vector<u8> &frame, u8 tx_flags = 0);
// Frees a buffer the module handed back (busy).
void free_skb(sk_buff *skb);
bool skb_live(const sk_buff *skb);

} // namespace modhost
