#pragma once
// The tavik data-acquisition framework, its 6071-chip helper module and the host's I/O port
// space, as a board driver sees them.

#include "modules/host-abi/services.h"

struct module_record;
struct host_device;
struct tavik_device_record;

struct attach_options_record {
    char board_label[20];
    s32 option_words[32];
};

struct tavik_driver_record {
    void *list_link[2]; // the framework's own
    const char *name_text;
    module_record *owner_module;
    int (*op_attach)(tavik_device_record *dev, attach_options_record *opts);
    void (*op_detach)(tavik_device_record *dev);
    int (*op_auto_attach)(tavik_device_record *dev, unsigned long context);
    unsigned board_count;
    unsigned board_stride;
    const void *board_names;
};

struct tavik_subdevice_record {
    tavik_device_record *owner;
    s32 subdevice_kind; // 0: not in use
    s32 channel_count;
    void *chip_private; // tavik_6071's own
};

struct tavik_device_record {
    host_device *board_device;
    tavik_driver_record *driver;
    const char *board_name;
    s32 subdevice_count;
    s32 attached;
    tavik_subdevice_record *subdevice_table;
    unsigned long io_base;
    unsigned long io_length;
};

// The host's I/O port space, the root of every claimed port region.
struct port_resource_record {
    u64 start;
    u64 end;
    const char *name;
    unsigned long flags;
    void *host_links[4];
};

static_assert(sizeof(attach_options_record) == 148);
static_assert(__builtin_offsetof(tavik_driver_record, op_attach) == 32);

extern "C" {
extern port_resource_record ioport_resource;

int tavik_driver_register(tavik_driver_record *drv);
void tavik_driver_unregister(tavik_driver_record *drv);
int tavik_alloc_subdevices(tavik_device_record *dev, int count);
int __tavik_request_region(tavik_device_record *dev, unsigned long start, unsigned long len);
void __release_region(port_resource_record *root, u64 start, u64 len);
int subdev_6071_init(tavik_device_record *dev, tavik_subdevice_record *s,
                     int (*io)(tavik_device_record *, tavik_subdevice_record *, int, int),
                     unsigned long regbase);
unsigned long subdev_6071_regbase(tavik_subdevice_record *s);
}
