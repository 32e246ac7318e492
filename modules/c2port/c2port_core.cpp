// Port registration, the "c2port" class and the attributes that identify and take over a port.

#include "modules/c2port/c2port.h"
#include "modules/host-abi/ktext.h"

namespace {

// Set by c2port_init before any port can register and destroyed by c2port_exit. Registrations in
// between create their devices in it, which is how the files in c2port_groups appear on a port.
device_class_record *c2port_class;
// Hands out port numbers. Both idr_alloc and idr_remove on it run under c2port_idr_lock, because
// port drivers may register and unregister concurrently.
idr_record c2port_idr;
spinlock c2port_idr_lock;

// Leaves the last of port_name's 32 bytes for the terminating zero.
constexpr usize name_limit = 31;

long name_show(host_device *dev, device_attribute_record *, char *buf) {
    return sprintf(buf, "%s\n", c2port_of(dev)->port_name);
}

long flash_blocks_num_show(host_device *dev, device_attribute_record *, char *buf) {
    return sprintf(buf, "%d\n", c2port_of(dev)->client_ops->flash_blocks_num);
}

long flash_block_size_show(host_device *dev, device_attribute_record *, char *buf) {
    return sprintf(buf, "%d\n", c2port_of(dev)->client_ops->flash_block_size);
}

// The product is taken as a signed 32-bit number by c2port_flash_size: 48 blocks of 1024 bytes
// show as 49152.
long flash_size_show(host_device *dev, device_attribute_record *, char *buf) {
    return sprintf(buf, "%d\n", c2port_flash_size(c2port_of(dev)));
}

long access_show(host_device *dev, device_attribute_record *, char *buf) {
    return sprintf(buf, "%d\n", c2port_of(dev)->state_bits & c2port_access_enabled ? 1 : 0);
}

// Any nonzero number switches access on, so "2" and "-1" both do. Text that holds no leading
// number gives -22 before the mutex is taken and changes nothing. On success the whole count is
// reported as consumed, so the writer does not send the rest again.
long access_store(host_device *dev, device_attribute_record *, const char *buf, usize count) {
    c2port_record *port = c2port_of(dev);
    const c2port_client_ops &ops = *port->client_ops;
    int on;
    if (sscanf(buf, "%d", &on) != 1) return -22;

    mutex_lock(&port->mutex);
    if (on) {
        port->state_bits |= c2port_access_enabled;
        // Clock idles high; the data line starts released.
        ops.set_clock(port, 1);
        ops.set_access(port, 1);
        ops.set_data_dir(port, 1);
    } else {
        // Only the access bit is cleared. The flash access bit keeps its value, but flash
        // operations demand both bits and so refuse until access returns.
        port->state_bits &= ~c2port_access_enabled;
        ops.set_access(port, 0);
    }
    mutex_unlock(&port->mutex);
    return static_cast<long>(count);
}

// The state check is made under the mutex: access may be switched off by a writer that holds it.
long c2port_store_reset(host_device *dev, device_attribute_record *, const char *, usize count) {
    c2port_record *port = c2port_of(dev);
    mutex_lock(&port->mutex);
    if (!(port->state_bits & c2port_access_enabled)) {
        mutex_unlock(&port->mutex);
        return -16;
    }
    c2_reset_pulse(port);
    // Flash programming mode has to be entered again after a reset, so the bit must not outlive
    // the pulse.
    port->state_bits &= ~c2port_flash_access_enabled;
    mutex_unlock(&port->mutex);
    return static_cast<long>(count);
}

// Selects the register with an Address Write and then fetches it with a Data Read. The mutex spans
// both, since another transaction in between could move the address and make the read return a
// different register.
long show_id_register(host_device *dev, char *buf, u8 address) {
    c2port_record *port = c2port_of(dev);
    mutex_lock(&port->mutex);
    if (!(port->state_bits & c2port_access_enabled)) {
        mutex_unlock(&port->mutex);
        return -16;
    }
    u8 value;
    c2port_write_ar(port, address);
    int ret = c2port_read_dr(port, &value);
    mutex_unlock(&port->mutex);
    // A failed read may leave value unset, so it must not be formatted. Callers see -5 whatever
    // negative code the read gave.
    if (ret < 0) {
        _dev_err(dev, "cannot read from %s\n", port->port_name);
        return -5;
    }
    return sprintf(buf, "%d\n", value);
}

long c2port_show_dev_id(host_device *dev, device_attribute_record *, char *buf) {
    return show_id_register(dev, buf, 0x00);
}

long c2port_show_rev_id(host_device *dev, device_attribute_record *, char *buf) {
    return show_id_register(dev, buf, 0x01);
}

long flash_access_show(host_device *dev, device_attribute_record *, char *buf) {
    return sprintf(buf, "%d\n", c2port_of(dev)->state_bits & c2port_flash_access_enabled ? 1 : 0);
}

} // namespace

extern "C" {

device_attribute_record dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attribute_record dev_attr_flash_blocks_num = {
    {"flash_blocks_num", 0444}, flash_blocks_num_show, nullptr};
device_attribute_record dev_attr_flash_block_size = {
    {"flash_block_size", 0444}, flash_block_size_show, nullptr};
device_attribute_record dev_attr_flash_size = {{"flash_size", 0444}, flash_size_show, nullptr};
device_attribute_record dev_attr_access = {{"access", 0644}, access_show, access_store};
device_attribute_record dev_attr_reset = {{"reset", 0200}, nullptr, c2port_store_reset};
device_attribute_record dev_attr_dev_id = {{"dev_id", 0444}, c2port_show_dev_id, nullptr};
device_attribute_record dev_attr_rev_id = {{"rev_id", 0444}, c2port_show_rev_id, nullptr};
device_attribute_record dev_attr_flash_access = {
    {"flash_access", 0644}, flash_access_show, c2port_store_flash_access};
device_attribute_record dev_attr_flash_erase = {
    {"flash_erase", 0200}, nullptr, c2port_store_flash_erase};

// The list has to end in a null entry, because the driver core walks it until it meets one.
attribute_record *c2port_attrs[] = {&dev_attr_name.attr,
                                    &dev_attr_flash_blocks_num.attr,
                                    &dev_attr_flash_block_size.attr,
                                    &dev_attr_flash_size.attr,
                                    &dev_attr_access.attr,
                                    &dev_attr_reset.attr,
                                    &dev_attr_dev_id.attr,
                                    &dev_attr_rev_id.attr,
                                    &dev_attr_flash_access.attr,
                                    &dev_attr_flash_erase.attr,
                                    nullptr};

// "flash_data" is not in the class-wide group: one shared record can carry only one size, so
// each port carries its own, sized to its flash (see c2port_device_register).
attribute_group_record c2port_group = {nullptr, nullptr, nullptr, c2port_attrs, nullptr};
const attribute_group_record *c2port_groups[] = {&c2port_group, nullptr};

// Returns the new record or an error pointer, never null, so callers test the result with
// ki_is_err. The ops are kept by pointer and must stay valid as long as the port is registered.
c2port_record *c2port_device_register(const char *name, c2port_client_ops *ops) {
    if (!ops || !ops->set_access || !ops->set_data_dir || !ops->set_clock || !ops->get_data ||
        !ops->set_data)
        return ki_err_ptr<c2port_record>(-ki_einval);

    // The zeroed memory matters later: it supplies the null terminators of flash_data_attrs and
    // flash_data_groups, of which only element 0 is filled in.
    auto *port =
        static_cast<c2port_record *>(__kmalloc(sizeof(c2port_record), ki_gfp_kernel | ki_gfp_zero));
    if (!port) return ki_err_ptr<c2port_record>(-ki_enomem);

    // Memory for the number is set aside here, where sleeping is allowed. Under the spinlock
    // idr_alloc may not sleep, hence gfp_nowait.
    idr_preload(ki_gfp_kernel);
    unsigned long flags = _raw_spin_lock_irqsave(&c2port_idr_lock);
    // A start of 0 and an end of 0 mean the lowest free number from 0 up, with no upper bound of
    // our own.
    int number = idr_alloc(&c2port_idr, port, 0, 0, gfp_nowait);
    _raw_spin_unlock_irqrestore(&c2port_idr_lock, flags);
    idr_preload_end();
    if (number < 0) {
        kfree(port);
        return ki_err_ptr<c2port_record>(number);
    }
    port->port_number = number;

    strncpy(port->port_name, name, name_limit);
    port->port_name[name_limit] = 0;
    port->client_ops = ops;
    __mutex_init(&port->mutex, "&c2dev->mutex", nullptr);
    port->state_bits &= ~(c2port_access_enabled | c2port_flash_access_enabled);

    port->flash_data_attr.attr = {"flash_data", 0644};
    // Must follow the assignment of client_ops, which c2port_flash_size reads. A port with 32
    // blocks of 512 bytes gets a 16384-byte file.
    port->flash_data_attr.byte_size = static_cast<usize>(c2port_flash_size(port));
    port->flash_data_attr.read = c2port_read_flash_data;
    port->flash_data_attr.write = c2port_write_flash_data;
    port->flash_data_attrs[0] = &port->flash_data_attr;
    port->flash_data_group.binary_attrs = port->flash_data_attrs;
    port->flash_data_groups[0] = &port->flash_data_group;

    // The lines go back to the driver before the attributes become reachable, so a user who
    // takes the port at once is not overruled.
    ops->set_access(port, 0);

    // The port goes in as the device's driver data, so attribute handlers can already find it when
    // the files appear, before this call returns.
    host_device *dev = device_create_with_groups(c2port_class, nullptr, 0, port,
                                                 port->flash_data_groups, "c2port%d", number);
    if (ki_is_err(dev)) {
        // Undoes the earlier steps in reverse. The number is given back before the record is
        // freed, so the idr never points at freed memory.
        flags = _raw_spin_lock_irqsave(&c2port_idr_lock);
        idr_remove(&c2port_idr, static_cast<unsigned long>(number));
        _raw_spin_unlock_irqrestore(&c2port_idr_lock, flags);
        kfree(port);
        return ki_err_ptr<c2port_record>(ki_ptr_err(dev));
    }
    port->port_device = dev;
    dev->attached_data = port;

    _dev_info(dev, "C2 port %s added\n", name);
    _dev_info(dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name,
              ops->flash_blocks_num, ops->flash_block_size, c2port_flash_size(port));
    return port;
}

// The number stays taken until the device is gone, so no new port can claim its name early.
void c2port_device_unregister(c2port_record *port) {
    if (!port) return;
    _dev_info(port->port_device, "C2 port %s removed\n", port->port_name);
    // This must come before kfree: the flash_data attribute and its group live inside the record,
    // and handlers reach the record through the device.
    device_unregister(port->port_device);
    unsigned long flags = _raw_spin_lock_irqsave(&c2port_idr_lock);
    idr_remove(&c2port_idr, static_cast<unsigned long>(port->port_number));
    _raw_spin_unlock_irqrestore(&c2port_idr_lock, flags);
    kfree(port);
}

// Class creation is the only step that can fail, so an error leaves nothing to undo and its code
// fails the module load.
int c2port_init() {
    // The octal escape ends after three digits, so this is the byte 1 followed by the character 6,
    // the kernel's prefix for an info message; the error below uses 3.
    _printk("\0016Silicon Labs C2 port support v. 0.51.0\n");
    device_class_record *cls = __class_create(&__this_module, "c2port", nullptr);
    if (ki_is_err(cls)) {
        _printk("\0013c2port: failed to allocate class\n");
        return static_cast<int>(ki_ptr_err(cls));
    }
    c2port_class = cls;
    // The driver core adds these groups when a device is created, so they must be in place before
    // the first port registers.
    c2port_class->device_groups = c2port_groups;
    return 0;
}

void c2port_exit() { class_destroy(c2port_class); }

} // extern "C"

KI_MODULE_INIT(c2port_init);
KI_MODULE_EXIT(c2port_exit);
KI_MODULE_LICENSE("GPL");
