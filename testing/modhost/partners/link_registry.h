#pragma once
// Stand-ins for the host's link-kind registry and the locks around it, device registration,
// per-CPU memory with simulated processors, and the remaining helpers a virtual network device
// type calls.

#include "modules/host-abi/rtnl.h"

#include <string>
#include <vector>

namespace modhost::partners {

inline constexpr int simulated_cpus = 8;

struct link_state {
    std::vector<link_kind_ops *> kinds;
    std::vector<netdev *> devices;            // registered, in registration order
    std::vector<std::string> events;          // lock, registration and yield events, in order
    std::vector<u8> random_bytes;             // served in order by get_random_bytes, then 0x5A
    int fail_kind_register = 0;               // nonzero: the next __rtnl_link_register gives it
    int fail_register_after = -1;             // >= 0: that many register_netdevice calls succeed
    int fail_register_error = -17;
    bool rtnl_held = false;
    bool pernet_held = false;
    void reset();
};
link_state &links();

// Runs the calling thread as processor `cpu` (0 .. simulated_cpus - 1) from now on.
void enter_cpu(int cpu);
// Processor `cpu`'s copy of a per-CPU block.
template <typename T> T *per_cpu(T *percpu, int cpu);
void *per_cpu_address(void *percpu, int cpu);
template <typename T> T *per_cpu(T *percpu, int cpu) {
    return static_cast<T *>(per_cpu_address(percpu, cpu));
}

netdev *find_netdev(const std::string &name);
std::vector<std::string> netdev_names();

// A user's request for a new link of a kind, with an optional hardware-address attribute
// (its payload bytes). Returns the new device, or null with the error in *error.
netdev *create_link(const std::string &kind, const std::vector<u8> *address, int *error);
// A user's request to delete a link.
void delete_link(netdev *dev);
// A device of the host's own (no kind), registered under `name`.
netdev *add_plain_device(const std::string &name);

} // namespace modhost::partners
