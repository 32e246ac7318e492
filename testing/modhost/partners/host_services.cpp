/*
 * Supplies the logging, allocation, delay, text, mutex and id services that modules call, and
 * reports misuse as faults. Log lines and total delay go to the shared host state, while
 * allocation requests, delay arguments, mutex names and hooks sit in services(), where a test sets
 * them up or reads them back. Order matters for the locks and ids: a mutex has to be set up before
 * it is locked, and ids are allocated and removed with interrupts off.
 */
#include "testing/modhost/partners/host_services.h"

#include "testing/modhost/modhost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace modhost::partners {

services_state &services() {
    static services_state s;
    return s;
}

// The id tables and the preload depth live outside this state and are not touched.
void services_state::reset() {
    on_delay = nullptr;
    before_mutex_lock = nullptr;
    mutex_names.clear();
    large_allocations.clear();
    const_delay_args.clear();
}

std::string device_name(const host_device *dev) {
    return dev && dev->kobj.name ? dev->kobj.name : "(no device)";
}

namespace {

void count(const char *name) { count_call(name); }

void dev_print(int level, const host_device *dev, const char *fmt, va_list ap) {
    std::string prefix = device_name(dev) + ": ";
    // The message is cut at 1023 characters; the device prefix does not count towards that.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    host().log.push_back({level, prefix + buf});
}

void s_dev_info(const host_device *dev, const char *fmt, ...) {
    count("_dev_info");
    va_list ap;
    va_start(ap, fmt);
    dev_print(6, dev, fmt, ap);
    va_end(ap);
}
void s_dev_warn(const host_device *dev, const char *fmt, ...) {
    count("_dev_warn");
    va_list ap;
    va_start(ap, fmt);
    dev_print(4, dev, fmt, ap);
    va_end(ap);
}
void s_dev_err(const host_device *dev, const char *fmt, ...) {
    count("_dev_err");
    va_list ap;
    va_start(ap, fmt);
    dev_print(3, dev, fmt, ap);
    va_end(ap);
}

void *s_kmalloc_large(usize size, u32 flags) {
    count("kmalloc_large");
    // Recorded before the allocation is decided, so refused requests are listed too.
    services().large_allocations.push_back({size, flags});
    if (!allocation_allowed()) return nullptr;
    // A size of zero still gets a block of its own, so the result differs from a failure.
    void *p = std::malloc(size ? size : 1);
    // Memory not asked for as zeroed is filled with 0xA5, so a module that relies on fresh memory
    // being zero shows itself.
    std::memset(p, (flags & ki_gfp_zero) ? 0 : 0xA5, size);
    track(p, "kmalloc_large(" + std::to_string(size) + ")");
    return p;
}

// The host's constant-delay call: microseconds scaled by 0x10C7 (rounded up, as the host does).
void s_const_udelay(unsigned long xloops) {
    count("__const_udelay");
    services().const_delay_args.push_back(xloops);
    // A delay of 10 microseconds arrives as 10 * 4295 = 42950, and (42950 + 4294) / 4295 gives 10
    // again; a single loop counts as 1.
    unsigned long us = (xloops + 0x10C6) / 0x10C7;
    host().delay_us += us;
    if (services().on_delay) services().on_delay(us);
}

// The host's text routines behave as the C library's for the conversions modules use.
int s_sprintf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The caller passes no buffer size, so output stops at 4095 characters plus the terminator.
    // The result is still the full length the text would have had.
    int n = std::vsnprintf(buf, 4096, fmt, ap);
    va_end(ap);
    return n;
}
int s_sscanf(const char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsscanf(buf, fmt, ap);
    va_end(ap);
    // The C library returns a negative value when the input ends before the first conversion;
    // callers here get 0 conversions instead.
    return n < 0 ? 0 : n;
}
char *s_strncpy(char *d, const char *s, usize n) { return std::strncpy(d, s, n); }

// Mutexes: one caller at a time is all the tests run; a second lock by the owner is a deadlock.
void s_mutex_init(host_mutex *m, const char *name, lock_class_key *) {
    count("__mutex_init");
    std::memset(m, 0, sizeof *m);
    // Being listed here under its address is what marks a mutex as set up for the check in
    // s_mutex_lock.
    services().mutex_names[m] = name ? name : "";
}
void s_mutex_lock(host_mutex *m) {
    count("mutex_lock");
    if (services().before_mutex_lock) {
        // The hook is taken out before it runs, so it fires once, may lock a mutex itself without
        // calling itself again, and may install a successor. It runs ahead of the checks, which
        // therefore see any change it makes.
        auto hook = std::move(services().before_mutex_lock);
        services().before_mutex_lock = nullptr;
        hook(m);
    }
    if (!services().mutex_names.count(m)) fault("mutex_lock of a mutex never set up");
    if (m->owner) fault("mutex_lock: mutex already held (a deadlock on the host)");
    m->owner = 1;
}
void s_mutex_unlock(host_mutex *m) {
    count("mutex_unlock");
    if (!m->owner) fault("mutex_unlock: mutex not held");
    m->owner = 0;
}

// The id allocator: the lowest free id at or above start, below end (0: no limit).
std::map<const idr_record *, std::map<int, void *>> &idrs() {
    static std::map<const idr_record *, std::map<int, void *>> m;
    return m;
}
int preload_depth;

void s_idr_preload(u32) {
    count("idr_preload");
    ++preload_depth;
}
void s_idr_preload_end() {
    count("idr_preload_end");
    if (--preload_depth < 0) fault("idr_preload_end without idr_preload");
}
int s_idr_alloc(idr_record *idr, void *ptr, int start, int end, u32 gfp) {
    count("idr_alloc");
    if (irqs_enabled()) fault("idr_alloc with interrupts enabled: its lock is taken with them off");
    if ((gfp & 0x400) && preload_depth == 0) fault("idr_alloc may sleep outside a preload");
    if (!allocation_allowed()) return -ki_enomem;
    auto &ids = idrs()[idr];
    // The limit itself is never handed out. With ids 0, 1 and 3 taken and a start of 1, the search
    // returns 2; with an end of 2 it would find nothing and return -28.
    int limit = end > 0 ? end : 0x7FFFFFFF;
    for (int id = start; id < limit; ++id) {
        if (!ids.count(id)) {
            ids[id] = ptr;
            return id;
        }
    }
    return -28;
}
void *s_idr_remove(idr_record *idr, unsigned long id) {
    count("idr_remove");
    if (irqs_enabled()) fault("idr_remove with interrupts enabled: its lock is taken with them off");
    auto &ids = idrs()[idr];
    auto it = ids.find(int(id));
    if (it == ids.end()) {
        fault("idr_remove of an id not allocated");
        return nullptr;
    }
    void *p = it->second;
    ids.erase(it);
    // Drops the whole table with its last id, after which the reference ids is no longer valid.
    if (ids.empty()) idrs().erase(idr);
    return p;
}

} // namespace

MODHOST_FUNC(_dev_info, s_dev_info);
MODHOST_FUNC(_dev_warn, s_dev_warn);
MODHOST_FUNC(_dev_err, s_dev_err);
MODHOST_FUNC(kmalloc_large, s_kmalloc_large);
MODHOST_FUNC(__const_udelay, s_const_udelay);
MODHOST_FUNC(sprintf, s_sprintf);
MODHOST_FUNC(sscanf, s_sscanf);
MODHOST_FUNC(strncpy, s_strncpy);
MODHOST_FUNC(__mutex_init, s_mutex_init);
MODHOST_FUNC(mutex_lock, s_mutex_lock);
MODHOST_FUNC(mutex_unlock, s_mutex_unlock);
MODHOST_FUNC(idr_preload, s_idr_preload);
MODHOST_FUNC(idr_preload_end, s_idr_preload_end);
MODHOST_FUNC(idr_alloc, s_idr_alloc);
MODHOST_FUNC(idr_remove, s_idr_remove);

} // namespace modhost::partners
