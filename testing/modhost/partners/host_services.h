#pragma once
// Stand-ins for the host services the dummy, core, 6071 and 517 modules share: large
// allocations, the constant-delay call, text routines, device prints, sleeping mutexes and the
// id allocator. Tests steer them through the hooks here.

#include "modules/host-abi/device_class.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace modhost::partners {

struct services_state {
    // Called with every delay the module asks for, in microseconds.
    std::function<void(unsigned long us)> on_delay;
    // Called before a module's mutex is taken; tests use it to interleave another caller.
    std::function<void(host_mutex *)> before_mutex_lock;
    std::map<const host_mutex *, std::string> mutex_names;
    // The argument of every constant-delay call, in order.
    std::vector<unsigned long> const_delay_args;
    // Size and flags of every kmalloc_large call, in order.
    std::vector<std::pair<usize, u32>> large_allocations;
    void reset();
};
services_state &services();

// The name prints put in front of a device's lines.
std::string device_name(const host_device *dev);

} // namespace modhost::partners
