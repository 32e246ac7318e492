/*
 * Declares the layouts and entry points a module needs to publish a device class, its devices and
 * their attribute files. A class comes first, devices are created under it, and they are
 * unregistered before the class is destroyed. The structures are shared with the host by memory
 * layout, so field order and size must match its own.
 */
#pragma once
// The host's device model as a class driver sees it: classes, class devices, their attribute
// files, sleeping mutexes, interrupt-disabling spinlocks and the id allocator.

#include "modules/host-abi/services.h"

struct host_file;
struct lock_class_key;

struct attribute_record {
    const char *name;
    u16 mode;
};

// `attr` comes first, so a pointer to it is also a pointer to the whole record.
struct device_attribute_record {
    attribute_record attr;
    long (*show)(host_device *dev, device_attribute_record *attr, char *buf);
    long (*store)(host_device *dev, device_attribute_record *attr, const char *buf, usize count);
};

struct bin_attribute_record {
    attribute_record attr;
    usize byte_size; // reads and writes are bounded by it; 0 leaves the bound to the handlers
    void *private_data;
    void *mapping;
    long (*read)(host_file *file, kobject_record *kobj, bin_attribute_record *attr, char *buf,
                 s64 offset, usize count);
    long (*write)(host_file *file, kobject_record *kobj, bin_attribute_record *attr, char *buf,
                  s64 offset, usize count);
    void *mmap;
};

// Both attribute arrays are lists of pointers that end with a null entry.
struct attribute_group_record {
    const char *name;
    void *is_visible;
    void *is_bin_visible;
    attribute_record **plain_attrs;
    bin_attribute_record **binary_attrs;
};

struct device_class_record {
    const char *name;
    module_record *owner;
    const attribute_group_record **class_groups;
    const attribute_group_record **device_groups;
    void *host_private[4];
};

struct host_mutex {
    long owner;
    u32 wait_lock;
    u32 osq;
    void *wait_list[2];
};

struct idr_record {
    void *root[2];
    u32 base;
    u32 next;
};

// A module embeds these two by value, so a wrong size would shift whatever fields follow them.
static_assert(sizeof(host_mutex) == 32);
static_assert(sizeof(idr_record) == 24);

extern "C" {
device_class_record *__class_create(module_record *owner, const char *name, lock_class_key *key);
void class_destroy(device_class_record *cls);
// `fmt` is a printf format for the device name. Failure comes back as an error pointer, not null.
host_device *device_create(device_class_record *cls, host_device *parent, u32 devt, void *drvdata,
                           const char *fmt, ...);
host_device *device_create_with_groups(device_class_record *cls, host_device *parent, u32 devt,
                                       void *drvdata, const attribute_group_record **groups,
                                       const char *fmt, ...);
void device_unregister(host_device *dev);

void __mutex_init(host_mutex *m, const char *name, lock_class_key *key);
void mutex_lock(host_mutex *m);
void mutex_unlock(host_mutex *m);

// Preemption stays off from here to idr_preload_end, so the idr_alloc between them must not sleep
// and takes gfp_nowait.
void idr_preload(u32 gfp_flags);
void idr_preload_end();
int idr_alloc(idr_record *idr, void *ptr, int start, int end, u32 gfp_flags);
void *idr_remove(idr_record *idr, unsigned long id);
}

inline constexpr u32 gfp_nowait = 0x800;
