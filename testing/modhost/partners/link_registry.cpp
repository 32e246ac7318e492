/*
 * Plays the host side of link-kind and network-device registration for a module under test.
 * Modules reach the static functions through the bindings at the end, while tests make user
 * requests through create_link and delete_link. Both meet in links(), whose kinds, devices, lock
 * flags and event log let a test check what happened and in which order. The two locks are plain
 * flags: taking one twice is reported through fault() and does not block. Per-CPU memory lives
 * apart from that state, in one arena, and enter_cpu decides which processor's copy the calling
 * thread works on.
 */
#include "testing/modhost/partners/link_registry.h"

#include "testing/modhost/internal.h"
#include "testing/modhost/net.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace modhost::partners {

namespace {

constexpr int eexist = 17, einval = 22;

// Both slots are bound to host data symbols at the end of the file; down_write compares its
// argument with the first, and enter_cpu computes the GS base from the address of the second.
rw_semaphore_record *pernet_slot;
unsigned long *this_cpu_off_slot;

// Per-CPU memory: one unit per processor, the same layout in each; a per-CPU pointer is the
// address in unit 0, and processor k's copy lies k units further on.
constexpr usize percpu_unit = 64 * 1024;
struct percpu_arena {
    u8 *base = nullptr;
    usize used = 0;
    unsigned long offsets[simulated_cpus] = {};  // what each processor's GS area holds
};
// Allocated and zeroed on first use, then kept for the life of the process. links().reset() does
// not touch it, so per-CPU pointers stay valid across resets.
percpu_arena &arena() {
    static percpu_arena a;
    if (!a.base) {
        a.base = static_cast<u8 *>(std::aligned_alloc(4096, percpu_unit * simulated_cpus));
        std::memset(a.base, 0, percpu_unit * simulated_cpus);
        // Unit 0 has displacement 0, which is why a per-CPU pointer is also the address of
        // processor 0's copy. Processor 3 gets 3 * 65536 = 196608.
        for (int k = 0; k < simulated_cpus; ++k) a.offsets[k] = k * percpu_unit;
    }
    return a;
}

std::mutex host_side;  // host bookkeeping the transmit path reaches from several threads

void count(const char *name) { count_call(name); }

using free_netdev_fn = void(netdev *);
using alloc_netdev_fn = netdev *(int, const char *, unsigned char, void (*)(netdev *), unsigned, unsigned);

void host_free_netdev(netdev *dev) {
    reinterpret_cast<free_netdev_fn *>(standin_address("free_netdev"))(dev);
}

void s_down_write(rw_semaphore_record *sem) {
    // The event is logged before the checks, so a call that faults still shows up in the order of
    // events. The same holds for the other lock functions here.
    links().events.push_back("down_write");
    if (sem != pernet_slot) fault("down_write of an unknown semaphore");
    if (links().pernet_held) fault("down_write: already held (a deadlock on the host)");
    links().pernet_held = true;
}
void s_up_write(rw_semaphore_record *) {
    links().events.push_back("up_write");
    if (!links().pernet_held) fault("up_write: not held");
    links().pernet_held = false;
}
void s_rtnl_lock() {
    links().events.push_back("rtnl_lock");
    if (links().rtnl_held) fault("rtnl_lock: already held (a deadlock on the host)");
    links().rtnl_held = true;
}
void s_rtnl_unlock() {
    links().events.push_back("rtnl_unlock");
    if (!links().rtnl_held) fault("rtnl_unlock: not held");
    links().rtnl_held = false;
}

void require_both_locks(const char *who) {
    if (!links().rtnl_held || !links().pernet_held)
        fault(std::string(who) + " without the registration locks");
}

// The device leaves the list first, so a lookup made from op_uninit no longer finds it. Freeing
// comes last because the steps before it still use dev. A device without free_on_unregister stays
// allocated.
void unregister_device(netdev *dev) {
    std::erase(links().devices, dev);
    if (dev->op_table && dev->op_table->op_uninit) dev->op_table->op_uninit(dev);
    dev->reg_state = 0;
    if (dev->free_on_unregister) host_free_netdev(dev);
}

int s_rtnl_link_register(link_kind_ops *ops) {
    links().events.push_back(std::string("register kind ") + ops->kind_name);
    require_both_locks("__rtnl_link_register");
    // One-shot failure: the value is cleared as it is returned, so the next registration goes
    // through normally.
    if (int e = links().fail_kind_register) {
        links().fail_kind_register = 0;
        return e;
    }
    for (auto *k : links().kinds)
        if (std::strcmp(k->kind_name, ops->kind_name) == 0) return -eexist;
    links().kinds.push_back(ops);
    return 0;
}

// Expects the caller to hold both locks. Devices of the kind are unregistered before the kind
// itself is dropped, as they still point to its operations through link_kind.
void s_rtnl_link_unregister_locked(link_kind_ops *ops) {
    links().events.push_back(std::string("unregister kind ") + ops->kind_name);
    require_both_locks("__rtnl_link_unregister");
    // Collected into a separate list first, because unregister_device erases from links().devices
    // and would invalidate an iterator running over it.
    std::vector<netdev *> doomed;
    for (auto *d : links().devices)
        if (d->link_kind == ops) doomed.push_back(d);
    for (auto *d : doomed) unregister_device(d);
    if (std::erase(links().kinds, ops) != 1) fault("__rtnl_link_unregister of a kind not registered");
}

void s_rtnl_link_unregister(link_kind_ops *ops) {
    // The pernet semaphore is taken before the rtnl lock and released after it, the same nesting
    // as in create_link.
    s_down_write(pernet_slot);
    s_rtnl_lock();
    s_rtnl_link_unregister_locked(ops);
    s_rtnl_unlock();
    s_up_write(pernet_slot);
}

// Fills in the number of a "%d" name with the lowest one free.
bool assign_name(netdev *dev) {
    std::string pattern = dev->name;
    auto pos = pattern.find("%d");
    // A name without "%d" is left as it is and only has to be unused. With "%d", if dummy0 and
    // dummy2 exist, "dummy%d" becomes dummy1.
    if (pos == std::string::npos) return !find_netdev(pattern);
    for (int n = 0; n < 1000; ++n) {
        std::string name = pattern.substr(0, pos) + std::to_string(n) + pattern.substr(pos + 2);
        if (!find_netdev(name)) {
            std::strncpy(dev->name, name.c_str(), sizeof dev->name - 1);
            return true;
        }
    }
    return false;
}

int s_register_netdevice(netdev *dev) {
    count("register_netdevice");
    links().events.push_back("register_netdevice");
    if (!links().rtnl_held) fault("register_netdevice without the link-configuration lock");
    // n is a reference, so the countdown is kept in the shared state. With fail_register_after = 2
    // two calls pass, n reaches 0, and every later call fails until the field is changed or reset;
    // a negative value turns this off.
    if (int &n = links().fail_register_after; n >= 0) {
        if (n == 0) return links().fail_register_error;
        --n;
    }
    if (!assign_name(dev)) return -eexist;
    // op_init runs after the name is settled and before the device is listed. If it fails, the
    // device was never registered and still belongs to the caller.
    if (dev->op_table && dev->op_table->op_init)
        if (int e = dev->op_table->op_init(dev)) return e;
    dev->reg_state = 1;
    links().devices.push_back(dev);
    return 0;
}

int s_cond_resched() {
    links().events.push_back("cond_resched");
    return 0;
}

void s_get_random_bytes(void *buf, usize len) {
    auto *p = static_cast<u8 *>(buf);
    auto &src = links().random_bytes;
    // Queued bytes are consumed from the front; once they run out the filler is constant, so
    // results stay repeatable.
    for (usize i = 0; i < len; ++i) {
        if (src.empty()) {
            p[i] = 0x5A;
        } else {
            p[i] = src.front();
            src.erase(src.begin());
        }
    }
}

void s_dev_addr_mod(netdev *dev, unsigned offset, const void *addr, usize len) {
    if (offset + len > sizeof dev->addr_storage) return fault("dev_addr_mod past the address");
    std::memcpy(dev->station_addr + offset, addr, len);
}

// Blocks are carved out of the arena, which is not freed, so there is nothing to give back per
// block. The space is not reused either: a.used only grows.
void release_percpu(const void *) {}

void *s_alloc_percpu(usize size, usize align, u32) {
    count("__alloc_percpu_gfp");
    if (!allocation_allowed()) return nullptr;
    percpu_arena &a = arena();
    if (!align || (align & (align - 1))) fault("__alloc_percpu_gfp: bad alignment");
    // Rounds up to the next multiple of align, which works only for powers of two: used = 10 with
    // align = 8 gives (10 + 7) & ~7 = 16.
    a.used = (a.used + align - 1) & ~(align - 1);
    if (a.used + size > percpu_unit) {
        fault("per-CPU arena exhausted");
        std::abort();
    }
    u8 *p = a.base + a.used;
    a.used += size;
    // Clears the block in every processor's unit, since each one has its own copy at the same
    // offset.
    for (int k = 0; k < simulated_cpus; ++k) std::memset(p + a.offsets[k], 0, size);
    track(p, "per-CPU block (" + std::to_string(size) + " bytes)", release_percpu);
    return p;
}

void s_free_percpu(void *p) {
    count("free_percpu");
    if (p && !untrack(p)) fault("free_percpu of a block the host did not hand out");
}

void s_kfree_skb_reason(sk_buff *skb, int reason) {
    // The guard covers both the reason list and the free, as several threads may transmit and drop
    // packets at once.
    std::lock_guard<std::mutex> g(host_side);
    net().freed_reasons.push_back(reason);
    free_skb(skb);
}

void s_dev_lstats_read(netdev *dev, u64 *packets, u64 *bytes) {
    *packets = *bytes = 0;
    for (int k = 0; k < simulated_cpus; ++k) {
        auto *c = per_cpu(static_cast<cpu_tx_counters *>(dev->cpu_counters), k);
        *packets += c->sent_packets;
        *bytes += c->sent_bytes;
    }
}

void s_netif_carrier_on(netdev *dev) { dev->carrier_ok = 1; }
void s_netif_carrier_off(netdev *dev) { dev->carrier_ok = 0; }

int s_ethtool_op_get_ts_info(netdev *, void *) { return 0; }

} // namespace

link_state &links() {
    static link_state s;
    return s;
}

// Replacing the whole object also restores the defaults, such as fail_register_after = -1, and
// clears both lock flags.
void link_state::reset() { *this = link_state{}; }

void *per_cpu_address(void *percpu, int cpu) {
    return static_cast<u8 *>(percpu) + arena().offsets[cpu];
}

// The module finds its processor's displacement at GS:&this_cpu_off; each processor's GS area
// is placed so that this address lands on its own entry of the offset table.
void enter_cpu(int cpu) {
    ensure_bound();
    // GS base plus the slot's address must equal &offsets[cpu], so the base is the difference of
    // the two. For cpu 2 the module then reads offsets[2] = 131072.
    auto base = reinterpret_cast<unsigned long>(&arena().offsets[cpu]) -
                reinterpret_cast<unsigned long>(this_cpu_off_slot);
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, base) != 0) fault("cannot set the GS base");
}

netdev *find_netdev(const std::string &name) {
    for (auto *d : links().devices)
        if (name == d->name) return d;
    return nullptr;
}

std::vector<std::string> netdev_names() {
    std::vector<std::string> out;
    for (auto *d : links().devices) out.push_back(d->name);
    return out;
}

netdev *create_link(const std::string &kind, const std::vector<u8> *address, int *error) {
    link_kind_ops *ops = nullptr;
    for (auto *k : links().kinds)
        if (kind == k->kind_name) ops = k;
    // An unknown kind is refused before any lock is taken, so no lock events are logged for it.
    if (!ops) {
        *error = -2;
        return nullptr;
    }
    // The request's attributes, each with its 4-byte header; entry 1 is the hardware address.
    std::vector<u8> attr;
    link_attribute *tb[64] = {};
    link_attribute *data[64] = {};
    if (address) {
        attr.resize(4 + address->size());
        // The length counts the 4-byte header too: a 6-byte address gives 10. attr is declared
        // outside this block because tb[1] points into it while op_validate runs.
        u16 len = u16(attr.size()), type = 1;
        std::memcpy(attr.data(), &len, 2);
        std::memcpy(attr.data() + 2, &type, 2);
        std::memcpy(attr.data() + 4, address->data(), address->size());
        tb[1] = reinterpret_cast<link_attribute *>(attr.data());
    }
    s_down_write(pernet_slot);
    s_rtnl_lock();
    netdev *dev = nullptr;
    *error = ops->op_validate ? ops->op_validate(tb, data, nullptr) : 0;
    if (*error == 0) {
        auto *alloc = reinterpret_cast<alloc_netdev_fn *>(standin_address("alloc_netdev_mqs"));
        dev = alloc(int(ops->priv_size), (kind + "%d").c_str(), 1, ops->op_setup, 1, 1);
        if (!dev) {
            *error = -12;
        } else {
            dev->link_kind = ops;
            // The address is set before registration, so op_init already sees it and can tell it
            // from an unset one.
            if (address) s_dev_addr_mod(dev, 0, address->data(), address->size());
            *error = s_register_netdevice(dev);
            if (*error) {
                // A device that failed to register is in no list, so it is freed here and the
                // caller gets null with the error.
                host_free_netdev(dev);
                dev = nullptr;
            }
        }
    }
    s_rtnl_unlock();
    s_up_write(pernet_slot);
    return dev;
}

void delete_link(netdev *dev) {
    s_rtnl_lock();
    unregister_device(dev);
    s_rtnl_unlock();
}

// Puts the device straight into the list, without locks, events, op_init, a name check or the
// injected failures. The name must therefore be unused.
netdev *add_plain_device(const std::string &name) {
    auto *alloc = reinterpret_cast<alloc_netdev_fn *>(standin_address("alloc_netdev_mqs"));
    netdev *dev = alloc(0, name.c_str(), 0, nullptr, 1, 1);
    dev->free_on_unregister = 1;
    dev->reg_state = 1;
    links().devices.push_back(dev);
    return dev;
}

MODHOST_DATA(pernet_ops_rwsem, rw_semaphore_record, pernet_slot, nullptr);
MODHOST_DATA(this_cpu_off, unsigned long, this_cpu_off_slot, nullptr);
MODHOST_FUNC(down_write, s_down_write);
MODHOST_FUNC(up_write, s_up_write);
MODHOST_FUNC(rtnl_lock, s_rtnl_lock);
MODHOST_FUNC(rtnl_unlock, s_rtnl_unlock);
MODHOST_FUNC(__rtnl_link_register, s_rtnl_link_register);
// This entry point needs both locks already held, while rtnl_link_unregister takes and releases
// them itself.
MODHOST_FUNC(__rtnl_link_unregister, s_rtnl_link_unregister_locked);
MODHOST_FUNC(rtnl_link_unregister, s_rtnl_link_unregister);
MODHOST_FUNC(register_netdevice, s_register_netdevice);
MODHOST_FUNC(__SCT__cond_resched, s_cond_resched);
MODHOST_FUNC(get_random_bytes, s_get_random_bytes);
MODHOST_FUNC(dev_addr_mod, s_dev_addr_mod);
MODHOST_FUNC(__alloc_percpu_gfp, s_alloc_percpu);
MODHOST_FUNC(free_percpu, s_free_percpu);
MODHOST_FUNC(kfree_skb_reason, s_kfree_skb_reason);
MODHOST_FUNC(dev_lstats_read, s_dev_lstats_read);
MODHOST_FUNC(netif_carrier_on, s_netif_carrier_on);
MODHOST_FUNC(netif_carrier_off, s_netif_carrier_off);
MODHOST_FUNC(ethtool_op_get_ts_info, s_ethtool_op_get_ts_info);

} // namespace modhost::partners
