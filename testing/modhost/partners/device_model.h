#pragma once
// Stand-in for the host's device model: device classes, class devices and their attribute
// files, read and written the way user space reaches them.

#include "modules/host-abi/device_class.h"

#include <functional>
#include <string>
#include <vector>

namespace modhost::partners {

struct device_model_state {
    // Called once a class device is visible, and before one is taken away.
    std::function<void(host_device *)> after_device_add;
    std::function<void(host_device *)> before_device_remove;
    void reset();
};
device_model_state &device_model();

host_device *find_device(const std::string &name);
std::vector<std::string> device_names();
bool class_exists(const std::string &name);

// An attribute file of a device: its mode, or -1 when the device has no such file.
int attr_mode(const std::string &device, const std::string &attr);

// A read or write of a text attribute: the handler's result, with the text read in *out.
long read_attr(const std::string &device, const std::string &attr, std::string *out);
long write_attr(const std::string &device, const std::string &attr, const std::string &text);

// A binary attribute, bounded by its size as the host's file layer bounds it (host_bounds), or
// handed to the module's handler as asked.
long read_bin(const std::string &device, const std::string &attr, s64 offset, usize count,
              std::vector<u8> *out, bool host_bounds = true);
long write_bin(const std::string &device, const std::string &attr, s64 offset,
               const std::vector<u8> &data, bool host_bounds = true);
// The size a binary attribute file shows; -1 when absent.
long bin_size(const std::string &device, const std::string &attr);

} // namespace modhost::partners
