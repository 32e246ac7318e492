/*
 * Holds the classes and devices a module creates in two process-wide lists and lets a test use the
 * attribute files of those devices by name. A lookup walks the groups of the device's class and
 * then those of the device itself, and the handler it finds is called with a page-sized buffer.
 * Reads also check that the handler neither reports nor writes more than it may. A class has to
 * outlive its devices, because the lookup reaches the class groups through the pointer kept in
 * each device.
 */
#include "testing/modhost/partners/device_model.h"

#include "testing/modhost/modhost.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace modhost::partners {

namespace {

constexpr usize page_size = 4096;
// Kept positive here and negated where they are returned.
constexpr int eexist = 17, efbig = 27, eio = 5, einval = 22;

// The device is embedded in its node, so the address handed to the module identifies the node when
// the device is unregistered. The node also owns the string that the device's kobj.name points to.
struct device_node {
    host_device dev;
    std::string name;
    const attribute_group_record **groups = nullptr;
};

// The name is a copy of its own, so class_exists does not depend on the string the module passed
// in, which the record itself only points to.
struct class_entry {
    std::unique_ptr<device_class_record> cls;
    std::string name;
};

std::vector<class_entry> &classes() {
    static std::vector<class_entry> v;
    return v;
}
// Nodes stay where they are: devices hold pointers to their names.
std::vector<std::unique_ptr<device_node>> &devices() {
    static std::vector<std::unique_ptr<device_node>> v;
    return v;
}
using device_entry = device_node;

void count(const char *name) { count_call(name); }

device_entry *entry(const std::string &name) {
    for (auto &d : devices())
        if (d->name == name) return d.get();
    return nullptr;
}

// Visits the class groups first and the device's own groups after them. Both arrays end with a
// null pointer, and either may be absent.
template <typename F> void each_group(const device_entry &d, F f) {
    if (auto *cls = d.dev.dev_class; cls && cls->device_groups)
        for (auto **g = cls->device_groups; *g; ++g) f(**g);
    if (d.groups)
        for (auto **g = d.groups; *g; ++g) f(**g);
}

// The search does not stop at the first hit, so when a name occurs twice the last one wins, and a
// device's own group takes precedence over its class. The cast requires the plain attribute to be
// the first member of device_attribute_record.
device_attribute_record *find_attr(const device_entry &d, const std::string &name) {
    device_attribute_record *found = nullptr;
    each_group(d, [&](const attribute_group_record &g) {
        if (g.plain_attrs)
            for (auto **a = g.plain_attrs; *a; ++a)
                if (name == (*a)->name)
                    found = reinterpret_cast<device_attribute_record *>(*a);
    });
    return found;
}

bin_attribute_record *find_bin(const device_entry &d, const std::string &name) {
    bin_attribute_record *found = nullptr;
    each_group(d, [&](const attribute_group_record &g) {
        if (g.binary_attrs)
            for (auto **a = g.binary_attrs; *a; ++a)
                if (name == (*a)->attr.name) found = *a;
    });
    return found;
}

device_class_record *s_class_create(module_record *owner, const char *name, lock_class_key *) {
    count("__class_create");
    // Failures come back as error pointers and not as null, so the caller has to test the result
    // with ki_is_err. A refused allocation is reported ahead of a duplicate name.
    if (!allocation_allowed()) return ki_err_ptr<device_class_record>(-ki_enomem);
    if (class_exists(name)) return ki_err_ptr<device_class_record>(-eexist);
    auto cls = std::make_unique<device_class_record>();
    std::memset(cls.get(), 0, sizeof *cls);
    cls->name = name;
    cls->owner = owner;
    // Taken before the move into the list, which leaves cls empty.
    device_class_record *p = cls.get();
    classes().push_back({std::move(cls), name});
    return p;
}

void s_class_destroy(device_class_record *cls) {
    count("class_destroy");
    // Null and error pointers are ignored, so a cleanup path may pass on whatever a failed class
    // creation returned.
    if (!cls || ki_is_err(cls)) return;
    for (auto &d : devices())
        if (d->dev.dev_class == cls) fault("class_destroy with device " + d->name + " still present");
    std::erase_if(classes(), [&](const class_entry &c) { return c.cls.get() == cls; });
}

host_device *create(device_class_record *cls, host_device *parent, u32 devt, void *drvdata,
                    const attribute_group_record **groups, const char *fmt, va_list ap) {
    // A formatted name is cut at 63 characters, and the duplicate check below compares the cut
    // form.
    char name[64];
    std::vsnprintf(name, sizeof name, fmt, ap);
    if (!allocation_allowed()) return ki_err_ptr<host_device>(-ki_enomem);
    if (entry(name)) return ki_err_ptr<host_device>(-eexist);
    auto d = std::make_unique<device_node>();
    std::memset(&d->dev, 0, sizeof(host_device));
    d->name = name;
    d->groups = groups;
    d->dev.parent = parent;
    d->dev.dev_class = cls;
    d->dev.attached_data = drvdata;
    d->dev.devt = devt;
    // Must point at the node's string and not at the local buffer, which is gone once this
    // function returns.
    d->dev.kobj.name = d->name.c_str();
    host_device *dev = &d->dev;
    devices().push_back(std::move(d));
    // A copy: the hook may clear itself.
    if (auto hook = device_model().after_device_add) hook(dev);
    return dev;
}

// Passes no groups, so the device shows only the attributes of its class.
host_device *s_device_create(device_class_record *cls, host_device *parent, u32 devt,
                             void *drvdata, const char *fmt, ...) {
    count("device_create");
    va_list ap;
    va_start(ap, fmt);
    host_device *dev = create(cls, parent, devt, drvdata, nullptr, fmt, ap);
    va_end(ap);
    return dev;
}

host_device *s_device_create_with_groups(device_class_record *cls, host_device *parent, u32 devt,
                                         void *drvdata, const attribute_group_record **groups,
                                         const char *fmt, ...) {
    count("device_create_with_groups");
    va_list ap;
    va_start(ap, fmt);
    host_device *dev = create(cls, parent, devt, drvdata, groups, fmt, ap);
    va_end(ap);
    return dev;
}

void s_device_unregister(host_device *dev) {
    count("device_unregister");
    for (auto &d : devices()) {
        if (&d->dev != dev) continue;
        // Runs while the device is still listed, so the hook can still find it by name and use its
        // attributes.
        if (auto hook = device_model().before_device_remove) hook(dev);
        // The hook may have added devices: find the node again.
        std::erase_if(devices(), [&](const std::unique_ptr<device_node> &n) { return &n->dev == dev; });
        // Leaving at once is required: the erase has invalidated the iterator of the surrounding
        // loop.
        return;
    }
    fault("device_unregister of an unknown device");
}

} // namespace

device_model_state &device_model() {
    static device_model_state s;
    return s;
}

// Clears the hooks only; classes and devices stay until the module removes them.
void device_model_state::reset() {
    after_device_add = nullptr;
    before_device_remove = nullptr;
}

host_device *find_device(const std::string &name) {
    device_entry *d = entry(name);
    return d ? &d->dev : nullptr;
}

std::vector<std::string> device_names() {
    std::vector<std::string> out;
    for (const auto &d : devices()) out.push_back(d->name);
    return out;
}

bool class_exists(const std::string &name) {
    for (const auto &c : classes())
        if (c.name == name) return true;
    return false;
}

int attr_mode(const std::string &device, const std::string &attr) {
    device_entry *d = entry(device);
    if (!d) return -1;
    // A text attribute hides a binary one of the same name.
    if (auto *a = find_attr(*d, attr)) return a->attr.mode;
    if (auto *b = find_bin(*d, attr)) return b->attr.mode;
    return -1;
}

long read_attr(const std::string &device, const std::string &attr, std::string *out) {
    device_entry *d = entry(device);
    device_attribute_record *a = d ? find_attr(*d, attr) : nullptr;
    // A missing file is a fault in the test run as well as a -2 result, whereas a file without a
    // show handler quietly gives -5, the way a write-only file refuses to be read.
    if (!a) {
        fault("no attribute " + attr + " on " + device);
        return -2;
    }
    if (!a->show) return -eio;
    std::vector<char> page(page_size, 0);
    long n = a->show(&d->dev, a, page.data());
    if (n > long(page_size)) fault("show handler of " + attr + " overran its page");
    // An error or an empty read leaves an empty string, so text from an earlier read does not
    // linger in *out.
    if (out) *out = n > 0 ? std::string(page.data(), usize(n)) : std::string();
    return n;
}

long write_attr(const std::string &device, const std::string &attr, const std::string &text) {
    device_entry *d = entry(device);
    device_attribute_record *a = d ? find_attr(*d, attr) : nullptr;
    if (!a) {
        fault("no attribute " + attr + " on " + device);
        return -2;
    }
    if (!a->store) return -eio;
    // The host hands the handler a NUL-terminated copy of what was written.
    std::vector<char> page(page_size, 0);
    // At most 4095 bytes are copied, so the last byte of the page stays zero as the terminator: a
    // text of 5000 bytes reaches the handler as 4095.
    usize count = std::min(text.size(), page_size - 1);
    std::memcpy(page.data(), text.data(), count);
    return a->store(&d->dev, a, page.data(), count);
}

long read_bin(const std::string &device, const std::string &attr, s64 offset, usize count,
              std::vector<u8> *out, bool host_bounds) {
    device_entry *d = entry(device);
    bin_attribute_record *b = d ? find_bin(*d, attr) : nullptr;
    if (!b) {
        fault("no binary attribute " + attr + " on " + device);
        return -2;
    }
    if (host_bounds && offset < 0) return -einval;  // the file layer knows no negative position
    // A byte_size of 0 means the size is unknown, and then only the page limit applies. With a
    // size of 256, a read of 16 bytes at offset 250 is shortened to 6, and one at offset 256
    // returns 0 without calling the handler.
    if (host_bounds && b->byte_size) {
        if (offset >= s64(b->byte_size)) return 0;
        if (u64(offset) + count > b->byte_size) count = b->byte_size - usize(offset);
    }
    // One call moves at most a page; a longer request is shortened and not split into several
    // handler calls.
    count = std::min(count, page_size);
    // A filled page shows any byte the handler wrote beyond what it may.
    constexpr u8 untouched = 0xCC;
    std::vector<u8> page(page_size, untouched);
    long n = b->read(nullptr, &d->dev.kobj, b, reinterpret_cast<char *>(page.data()), offset, count);
    if (n > long(count)) fault("read handler of " + attr + " returned more than asked");
    // If 16 bytes were asked for and the handler returns 4, bytes 4 and up must still hold the
    // fill value. If it returns an error, the first 16 may have changed and the check starts at
    // byte 16.
    usize may_write = n >= 0 ? usize(n) : count;  // a failed read may leave what it got
    for (usize i = std::min(may_write, page_size); i < page_size; ++i)
        if (page[i] != untouched) {
            fault("read handler of " + attr + " wrote past the bytes it may");
            break;
        }
    if (out) out->assign(page.begin(), page.begin() + (n > 0 ? n : 0));
    return n;
}

long write_bin(const std::string &device, const std::string &attr, s64 offset,
               const std::vector<u8> &data, bool host_bounds) {
    device_entry *d = entry(device);
    bin_attribute_record *b = d ? find_bin(*d, attr) : nullptr;
    if (!b) {
        fault("no binary attribute " + attr + " on " + device);
        return -2;
    }
    usize count = data.size();
    if (host_bounds && offset < 0) return -einval;
    if (host_bounds && b->byte_size) {
        // Writing at or beyond the end is an error, unlike a read there, which just returns 0. A
        // write that starts inside and runs over the end is shortened.
        if (offset >= s64(b->byte_size)) return -efbig;
        if (u64(offset) + count > b->byte_size) count = b->byte_size - usize(offset);
    }
    count = std::min(count, page_size);
    std::vector<u8> page(page_size, 0);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count) std::memcpy(page.data(), data.data(), count);
    // The handler sees the shortened count, so its result can be smaller than data.size().
    return b->write(nullptr, &d->dev.kobj, b, reinterpret_cast<char *>(page.data()), offset, count);
}

long bin_size(const std::string &device, const std::string &attr) {
    device_entry *d = entry(device);
    bin_attribute_record *b = d ? find_bin(*d, attr) : nullptr;
    return b ? long(b->byte_size) : -1;
}

MODHOST_FUNC(__class_create, s_class_create);
MODHOST_FUNC(class_destroy, s_class_destroy);
MODHOST_FUNC(device_create, s_device_create);
MODHOST_FUNC(device_create_with_groups, s_device_create_with_groups);
MODHOST_FUNC(device_unregister, s_device_unregister);

} // namespace modhost::partners
