// Flash programming over C2: commands and arguments go as Data Writes to FPDAT, paced by the
// target's InBusy and OutReady status bits.

#include "modules/c2port/c2port.h"
#include "modules/host-abi/ktext.h"

namespace {

constexpr u8 fpctl = 0x02;
constexpr u8 fpdat = 0xB4;
constexpr u8 cmd_device_erase = 0x03;
constexpr u8 cmd_block_read = 0x06;
constexpr u8 cmd_block_write = 0x07;
constexpr u8 reply_ok = 0x0D;
constexpr long transfer_limit = 128;

// Flash addresses travel as two bytes: nothing at or beyond 64 KiB can be addressed, and
// sending only the low half of a larger offset would reach the wrong bytes.
constexpr s64 addressable_limit = 0x10000;

c2port_record *port_of(kobject_record *kobj) { return c2port_of(kobj_to_dev(kobj)); }

bool flash_ready(const c2port_record *port) {
    constexpr u8 both = c2port_access_enabled | c2port_flash_access_enabled;
    return (port->state_bits & both) == both;
}

// One step of a sequence; a nonzero result ends it.
int send(c2port_record *port, u8 v) {
    c2port_write_dr(port, v);
    return 0;
}

int strict_send(c2port_record *port, u8 v) { return c2port_write_dr(port, v) ? -5 : 0; }

int ack(c2port_record *port) { return c2_wait_in_busy_clear(port) ? -5 : 0; }

int reply(c2port_record *port) {
    u8 r;
    if (c2_wait_out_ready(port) || c2port_read_dr(port, &r)) return -5;
    return r == reply_ok ? 0 : -16;
}

int send_acked(c2port_record *port, u8 v) {
    send(port, v);
    return ack(port);
}

// Command, address and length of a block transfer, up to the reply that opens the data phase.
int open_block(c2port_record *port, u8 command, s64 offset, u8 n) {
    c2port_write_ar(port, fpdat);
    send(port, command);
    int ret = ack(port);
    if (!ret) ret = reply(port);
    if (!ret) ret = send_acked(port, static_cast<u8>(offset >> 8));
    if (!ret) ret = send_acked(port, static_cast<u8>(offset));
    if (!ret) ret = send_acked(port, n);
    if (!ret) ret = reply(port);
    return ret;
}

s64 reachable_size(const c2port_record *port) {
    s64 size = c2port_flash_size(port);
    return size < addressable_limit ? size : addressable_limit;
}

// Takes the port's mutex for a flash operation; while flash access is off, releases it again
// and gives -16.
int lock_flash(c2port_record *port) {
    mutex_lock(&port->mutex);
    if (flash_ready(port)) return 0;
    mutex_unlock(&port->mutex);
    return -16;
}

// Bytes of one block transfer at `offset`, which lies within the reachable flash.
u8 block_length(const c2port_record *port, s64 offset, usize count) {
    s64 n = reachable_size(port) - offset;
    if (n > transfer_limit) n = transfer_limit;
    if (static_cast<u64>(n) > count) n = static_cast<s64>(count);
    return static_cast<u8>(n);
}

} // namespace

extern "C" {

long c2port_store_flash_access(host_device *dev, device_attribute_record *, const char *buf,
                               usize count) {
    c2port_record *port = c2port_of(dev);
    int on;
    if (sscanf(buf, "%d", &on) != 1) return -22;

    mutex_lock(&port->mutex);
    if (!(port->state_bits & c2port_access_enabled)) {
        mutex_unlock(&port->mutex);
        _dev_err(dev, "cannot enable %s flash programming\n", port->port_name);
        return -16;
    }
    if (on)
        port->state_bits |= c2port_flash_access_enabled;
    else
        port->state_bits &= ~c2port_flash_access_enabled;
    if (!on) {
        mutex_unlock(&port->mutex);
        return static_cast<long>(count);
    }

    c2port_write_ar(port, fpctl);
    int ret = strict_send(port, 0x02);
    if (!ret) ret = strict_send(port, 0x01);
    if (!ret)
        for (int i = 0; i < 25; ++i) ki_udelay_const(1000);
    mutex_unlock(&port->mutex);
    if (ret) {
        _dev_err(dev, "cannot enable %s flash programming\n", port->port_name);
        return -5;
    }
    return static_cast<long>(count);
}

long c2port_store_flash_erase(host_device *dev, device_attribute_record *, const char *,
                              usize count) {
    c2port_record *port = c2port_of(dev);
    if (int busy = lock_flash(port)) return busy;
    c2port_write_ar(port, fpdat);
    send(port, cmd_device_erase);
    int ret = ack(port);
    if (!ret) ret = reply(port);
    if (!ret) ret = send_acked(port, 0xDE);
    if (!ret) ret = send_acked(port, 0xAD);
    if (!ret) ret = send_acked(port, 0xA5);
    if (!ret && c2_wait_out_ready(port)) ret = -5;
    mutex_unlock(&port->mutex);
    if (ret) {
        _dev_err(dev, "cannot erase %s flash\n", port->port_name);
        return ret;
    }
    return static_cast<long>(count);
}

long c2port_read_flash_data(host_file *, kobject_record *kobj, bin_attribute_record *, char *buf,
                            s64 offset, usize count) {
    c2port_record *port = port_of(kobj);
    host_device *dev = port->port_device;
    if (int busy = lock_flash(port)) return busy;
    s64 size = c2port_flash_size(port);
    if (offset >= size) {
        mutex_unlock(&port->mutex);
        return 0;
    }
    if (offset >= addressable_limit || offset < 0) {
        mutex_unlock(&port->mutex);
        _dev_err(dev, "cannot read %s flash\n", port->port_name);
        return -22;
    }
    u8 n = block_length(port, offset, count);
    if (n == 0) {
        mutex_unlock(&port->mutex);
        return 0;
    }

    int ret = open_block(port, cmd_block_read, offset, n);
    for (unsigned i = 0; !ret && i < n; ++i) {
        u8 byte;
        if (c2_wait_out_ready(port) || c2port_read_dr(port, &byte))
            ret = -5;
        else
            buf[i] = static_cast<char>(byte);
    }
    mutex_unlock(&port->mutex);
    if (ret) {
        _dev_err(dev, "cannot read %s flash\n", port->port_name);
        return ret;
    }
    return static_cast<long>(n);
}

long c2port_write_flash_data(host_file *, kobject_record *kobj, bin_attribute_record *, char *buf,
                             s64 offset, usize count) {
    c2port_record *port = port_of(kobj);
    host_device *dev = port->port_device;
    if (int busy = lock_flash(port)) return busy;
    if (offset >= reachable_size(port) || offset < 0) {
        mutex_unlock(&port->mutex);
        _dev_err(dev, "cannot write %s flash\n", port->port_name);
        return -22;
    }
    u8 n = block_length(port, offset, count);
    // A length byte of 0 would announce a 256-byte block to the target.
    if (n == 0) {
        mutex_unlock(&port->mutex);
        return 0;
    }

    int ret = open_block(port, cmd_block_write, offset, n);
    for (unsigned i = 0; !ret && i < n; ++i) {
        ret = strict_send(port, static_cast<u8>(buf[i]));
        if (!ret) ret = ack(port);
    }
    if (!ret && c2_wait_out_ready(port)) ret = -5;
    mutex_unlock(&port->mutex);
    if (ret) {
        _dev_err(dev, "cannot write %s flash\n", port->port_name);
        return ret;
    }
    return n;
}

} // extern "C"
