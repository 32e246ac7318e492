#pragma once
// The C2 port core: what port drivers hand in, the record of a registered port, and the
// transactions the core builds from the driver's line operations.

#include "modules/host-abi/device_class.h"

struct c2port_record;

struct c2port_client_ops {
    u16 flash_block_size;
    u16 flash_blocks_num;
    void (*set_access)(c2port_record *port, int on);
    void (*set_data_dir)(c2port_record *port, int dir); // 0: driven by the core, 1: released
    int (*get_data)(c2port_record *port);
    void (*set_data)(c2port_record *port, int level);
    void (*set_clock)(c2port_record *port, int level);
};

inline constexpr u8 c2port_access_enabled = 0x01;
inline constexpr u8 c2port_flash_access_enabled = 0x02;

struct c2port_record {
    u8 state_bits;
    int port_number;
    char port_name[32];
    c2port_client_ops *client_ops;
    host_mutex mutex;
    host_device *port_device;
    void *client_data; // the port driver's; the core never touches it

    // The port's own "flash_data" file, bounded by this port's flash size.
    bin_attribute_record flash_data_attr;
    bin_attribute_record *flash_data_attrs[2];
    attribute_group_record flash_data_group;
    const attribute_group_record *flash_data_groups[2];
};

static_assert(__builtin_offsetof(c2port_record, port_number) == 4);
static_assert(__builtin_offsetof(c2port_record, client_ops) == 40);
static_assert(__builtin_offsetof(c2port_record, port_device) == 80);

// C2 status bits returned by an Address Read.
inline constexpr u8 c2_in_busy = 0x02;
inline constexpr u8 c2_out_ready = 0x01;

extern "C" {
// Exported to port drivers.
c2port_record *c2port_device_register(const char *name, c2port_client_ops *ops);
void c2port_device_unregister(c2port_record *port);

// Transactions; the caller holds the port's mutex.
void c2port_strobe_ck(c2port_record *port);
void c2_reset_pulse(c2port_record *port);
void c2port_write_ar(c2port_record *port, u8 address);
void c2port_read_ar(c2port_record *port, u8 *status);
int c2port_write_dr(c2port_record *port, u8 data);
int c2port_read_dr(c2port_record *port, u8 *data);
int c2_wait_in_busy_clear(c2port_record *port);
int c2_wait_out_ready(c2port_record *port);

// Flash programming attributes.
long c2port_store_flash_access(host_device *dev, device_attribute_record *attr, const char *buf,
                               usize count);
long c2port_store_flash_erase(host_device *dev, device_attribute_record *attr, const char *buf,
                              usize count);
long c2port_read_flash_data(host_file *file, kobject_record *kobj, bin_attribute_record *attr,
                            char *buf, s64 offset, usize count);
long c2port_write_flash_data(host_file *file, kobject_record *kobj, bin_attribute_record *attr,
                             char *buf, s64 offset, usize count);

int c2port_init();
void c2port_exit();
}

inline c2port_record *c2port_of(host_device *dev) {
    return static_cast<c2port_record *>(dev->attached_data);
}

// The flash size is the geometry's product as a signed 32-bit number.
inline int c2port_flash_size(const c2port_record *port) {
    return static_cast<int>(static_cast<u32>(port->client_ops->flash_blocks_num) *
                            port->client_ops->flash_block_size);
}
