#pragma once
// Link kinds and their registration locks, device registration, per-CPU memory and the
// remaining network helpers a virtual device type uses.

#include "modules/host-abi/netdevice.h"

struct rw_semaphore_record {
    long count;
    long owner;
    void *host_private[6];
};

// Per-CPU counters of a software device: one per processor, summed by dev_lstats_read.
struct cpu_tx_counters {
    u64 sent_packets;
    u64 sent_bytes;
};
static_assert(sizeof(cpu_tx_counters) == 16);

extern "C" {
extern rw_semaphore_record pernet_ops_rwsem;
void down_write(rw_semaphore_record *sem);
void up_write(rw_semaphore_record *sem);
void rtnl_lock();
void rtnl_unlock();
int __rtnl_link_register(link_kind_ops *ops);
void __rtnl_link_unregister(link_kind_ops *ops);
void rtnl_link_unregister(link_kind_ops *ops);
int register_netdevice(netdev *dev);
int __SCT__cond_resched();
void get_random_bytes(void *buf, usize len);
void dev_addr_mod(netdev *dev, unsigned offset, const void *addr, usize len);
void *__alloc_percpu_gfp(usize size, usize align, u32 gfp);
void free_percpu(void *ptr);
void kfree_skb_reason(sk_buff *skb, int reason);
void dev_lstats_read(netdev *dev, u64 *packets, u64 *bytes);
void netif_carrier_on(netdev *dev);
void netif_carrier_off(netdev *dev);
int ethtool_op_get_ts_info(netdev *dev, void *info);
// A per-CPU variable: its address is an offset into the processor's area (segment GS), and its
// value there is that processor's displacement for per-CPU pointers.
extern unsigned long this_cpu_off;
}

template <typename T> inline T *ki_this_cpu_ptr(T *percpu) {
    unsigned long off;
    // Absolute, as the host addresses per-CPU variables: their addresses are offsets, not places.
    asm("movq %%gs:%c1, %0" : "=r"(off) : "i"(&this_cpu_off));
    return reinterpret_cast<T *>(reinterpret_cast<char *>(percpu) + off);
}
