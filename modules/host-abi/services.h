#pragma once
// Host services beyond kernel.h that the dummy, core, 6071 and 517 modules use: large
// allocations, the constant-delay call, local interrupt masking,
// and the host's device record with its prefixed prints.

#include "modules/host-abi/kernel.h"
#include "modules/host-abi/module.h"

struct host_device;

extern "C" {
void *kmalloc_large(usize size, u32 flags);
void __const_udelay(unsigned long xloops);
void _dev_info(const host_device *dev, const char *fmt, ...);
void _dev_warn(const host_device *dev, const char *fmt, ...);
void _dev_err(const host_device *dev, const char *fmt, ...);
}

// The constant-delay call takes microseconds scaled by 0x10C7.
inline void ki_udelay_const(unsigned us) { __const_udelay(us * 0x10C7UL); }

// Local interrupt masking: the processor's own instructions, as the host's inline helpers are.
inline void ki_local_irq_disable() { asm volatile("cli" ::: "memory"); }
inline void ki_local_irq_enable() { asm volatile("sti" ::: "memory"); }

// The host's object record; every device embeds one and handlers get back to the device from it.
struct kobject_record {
    const char *name;
    void *host_links[6];
};

struct host_device {
    kobject_record kobj;
    host_device *parent;
    struct device_class_record *dev_class;
    void *attached_data;
    u32 devt;
    u32 reserved;
    void *host_private[4];
};

inline host_device *kobj_to_dev(kobject_record *kobj) {
    return reinterpret_cast<host_device *>(reinterpret_cast<char *>(kobj) -
                                           __builtin_offsetof(host_device, kobj));
}
