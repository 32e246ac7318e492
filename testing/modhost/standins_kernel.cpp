// Stand-ins for the core host services.

#include "testing/modhost/internal.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace modhost {

namespace {

unsigned long *jiffies_slot;
void *param_ops_int_slot;

void count(const char *name) { count_call(name); }

} // namespace

// Binding comes first because it fills the slot. The result is the very word modules read, so a
// test that writes it moves their clock.
volatile unsigned long &jiffies() {
    ensure_bound();
    return *jiffies_slot;
}

// Splits the 0x01-digit level mark off a format and prints it.
void log_vprintf(const std::string &prefix, int default_level, const char *fmt, va_list ap) {
    int level = default_level;
    // A format of "\0013text" logs "text" at level 3; one without a mark gets the default level.
    if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    // Longer messages are cut to 1023 characters.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    host().log.push_back({level, prefix + buf});
}

namespace {

// Passes -1 as the default, so a log entry at level -1 came from a format without a level mark.
int s_printk(const char *fmt, ...) {
    count("_printk");
    va_list ap;
    va_start(ap, fmt);
    log_vprintf("", -1, fmt, ap);
    va_end(ap);
    return 0;
}

void *s_kmalloc(usize size, u32 flags) {
    count("__kmalloc");
    if (!allocation_allowed()) return nullptr;
    // A size of 0 still gets a real block, so null is left to mean failure.
    void *p = std::malloc(size ? size : 1);
    // Memory not asked to be zeroed is not.
    std::memset(p, (flags & ki_gfp_zero) ? 0 : 0xA5, size);
    track(p, "kmalloc(" + std::to_string(size) + ")", [](const void *q) { std::free(const_cast<void *>(q)); });
    return p;
}

void s_kfree(const void *p) {
    count("kfree");
    if (!p) return;
    // An unknown pointer is reported but not freed, so a second kfree of a block does not damage
    // the heap.
    if (!untrack(p)) return fault("kfree of a pointer the host did not hand out");
    std::free(const_cast<void *>(p));
}

void *s_memcpy(void *d, const void *s, usize n) { return std::memcpy(d, s, n); }
void *s_memmove(void *d, const void *s, usize n) { return std::memmove(d, s, n); }
void *s_memset(void *d, int c, usize n) { return std::memset(d, c, n); }
usize s_strlen(const char *s) { return std::strlen(s); }
// Copies at most n - 1 characters and ends them with a zero. With n = 4, "abc" returns 3, while
// "abcd" stores "abc" and returns -7. For n = 0 nothing is written.
s64 s_strscpy(char *d, const char *s, usize n) {
    if (n == 0) return -7;   // the host's "too big"
    usize i = 0;
    for (; i + 1 < n && s[i]; ++i) d[i] = s[i];
    d[i] = 0;
    return s[i] ? -7 : s64(i);
}

// A real lock between threads that also knows its holder: a thread taking a lock it holds
// already would deadlock on the host, and a release by another thread is a misuse.
struct lock_table {
    std::mutex m;
    std::condition_variable released;
    std::map<const spinlock *, lock_holder> held;
};
lock_table &locks() {
    static lock_table t;
    return t;
}

// Waits until the lock has no entry, then enters the calling thread as holder. After either misuse
// it reports and takes the lock anyway, so the run goes on instead of hanging.
void lock_common(spinlock *l, const char *what, bool irqsave) {
    count(what);
    auto me = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> g(locks().m);
        auto &held = locks().held;
        if (auto it = held.find(l); it != held.end() && it->second.thread == me) {
            // The table is unlocked around fault, which takes a lock of its own and prints, and
            // locked again because held is written below.
            g.unlock();
            fault(std::string(what) + ": lock already held (a deadlock on the host)");
            g.lock();
        } else if (!locks().released.wait_for(g, std::chrono::seconds(10), [&] { return !held.count(l); })) {
            g.unlock();
            fault(std::string(what) + ": lock held by another thread for 10 s");
            g.lock();
        }
        held[l] = {me, irqsave};
    }
    l->raw = 1;
    // The hook runs after the lock is taken here and before it is let go in unlock_common, so it
    // sees the lock held both times.
    if (host().on_lock) host().on_lock(l, true);
}
void unlock_common(spinlock *l, const char *what) {
    count(what);
    if (host().on_lock) host().on_lock(l, false);
    std::string misuse;
    {
        std::lock_guard<std::mutex> g(locks().m);
        auto it = locks().held.find(l);
        if (it == locks().held.end()) {
            misuse = ": lock not held";
        } else {
            if (it->second.thread != std::this_thread::get_id()) misuse = ": lock held by another thread";
            // A release by the wrong thread still frees the lock, so one misuse does not block
            // later takers.
            locks().held.erase(it);
        }
        // Cleared under the table's mutex: done later, it could wipe the 1 a new holder has just
        // stored.
        l->raw = 0;
    }
    // One condition variable serves all locks, so every waiter has to wake and look for its own.
    locks().released.notify_all();
    if (!misuse.empty()) fault(what + misuse);
}
void s_spin_lock(spinlock *l) { lock_common(l, "_raw_spin_lock", false); }
void s_spin_unlock(spinlock *l) { unlock_common(l, "_raw_spin_unlock"); }
unsigned long s_spin_lock_irqsave(spinlock *l) {
    // 0x200 is the interrupt-enable bit of the x86 flags. In a nested pair the inner call returns
    // 0, so its restore leaves interrupts off until the outer one puts them back.
    unsigned long flags = irqs_enabled() ? 0x200 : 0;
    irqs_enabled() = false;
    lock_common(l, "_raw_spin_lock_irqsave", true);
    return flags;
}
void s_spin_unlock_irqrestore(spinlock *l, unsigned long flags) {
    // The lock goes first: with interrupts on while it is held, a handler on the same processor
    // could spin on it forever.
    unlock_common(l, "_raw_spin_unlock_irqrestore");
    irqs_enabled() = (flags & 0x200) != 0;
}

void s_disable_irq(unsigned irq) {
    count("disable_irq");
    // Calls nest: two disables need two enables before the line is on again.
    ++host().irq_disabled[irq];
}
void s_disable_irq_nosync(unsigned irq) {
    count("disable_irq_nosync");
    ++host().irq_disabled[irq];
}
void s_enable_irq(unsigned irq) {
    count("enable_irq");
    if (--host().irq_disabled[irq] < 0) fault("unbalanced enable_irq(" + std::to_string(irq) + ")");
    // The entry is removed at depth 0, so count(irq) alone tells whether the line is off.
    if (host().irq_disabled[irq] == 0) host().irq_disabled.erase(irq);
}
// Does not wait; the requested microseconds are added up for tests to read.
void s_udelay(unsigned long us) {
    count("__udelay");
    host().delay_us += us;
}

} // namespace

// Returns a copy made under the mutex, so another thread may change the holder right afterwards.
std::optional<lock_holder> lock_holder_of(const spinlock *l) {
    std::lock_guard<std::mutex> g(locks().m);
    auto it = locks().held.find(l);
    if (it == locks().held.end()) return std::nullopt;
    return it->second;
}

bool held_by_this_thread(const spinlock *l) {
    auto h = lock_holder_of(l);
    return h && h->thread == std::this_thread::get_id();
}

// Forgets the holders and wakes the waiters; the raw word in each spinlock is left as it is.
void drop_lock_holders() {
    std::lock_guard<std::mutex> g(locks().m);
    locks().held.clear();
    locks().released.notify_all();
}

MODHOST_FUNC(_printk, s_printk);
MODHOST_FUNC(__kmalloc, s_kmalloc);
MODHOST_FUNC(kfree, s_kfree);
MODHOST_FUNC(memcpy, s_memcpy);
MODHOST_FUNC(memmove, s_memmove);
MODHOST_FUNC(memset, s_memset);
MODHOST_FUNC(strlen, s_strlen);
MODHOST_FUNC(strscpy, s_strscpy);
MODHOST_FUNC(_raw_spin_lock, s_spin_lock);
MODHOST_FUNC(_raw_spin_unlock, s_spin_unlock);
MODHOST_FUNC(_raw_spin_lock_irqsave, s_spin_lock_irqsave);
MODHOST_FUNC(_raw_spin_unlock_irqrestore, s_spin_unlock_irqrestore);
MODHOST_FUNC(disable_irq, s_disable_irq);
MODHOST_FUNC(disable_irq_nosync, s_disable_irq_nosync);
MODHOST_FUNC(enable_irq, s_enable_irq);
MODHOST_FUNC(__udelay, s_udelay);
// Starting at 100000 leaves room for times in the past: 250 ticks earlier is 99750, with no wrap
// below zero.
MODHOST_DATA(jiffies, unsigned long, jiffies_slot, [](void *p) { *static_cast<unsigned long *>(p) = 100000; });
// The host only compares the address: parameters of this type are ints it sets itself.
MODHOST_DATA(param_ops_int, u64[4], param_ops_int_slot, nullptr);

// Return and indirect-branch thunks, as plain code in low memory.
static const registrar thunk_ret{"__x86_return_thunk", {0xC3}};
// FF with E0 plus the register number jumps to the address in that register, so a call to the
// thunk becomes a call to the target. E4 would be rsp, which has no thunk here.
static const registrar thunk_rax{"__x86_indirect_thunk_rax", {0xFF, 0xE0}};
static const registrar thunk_rcx{"__x86_indirect_thunk_rcx", {0xFF, 0xE1}};
static const registrar thunk_rdx{"__x86_indirect_thunk_rdx", {0xFF, 0xE2}};
static const registrar thunk_rbx{"__x86_indirect_thunk_rbx", {0xFF, 0xE3}};
static const registrar thunk_rbp{"__x86_indirect_thunk_rbp", {0xFF, 0xE5}};
static const registrar thunk_rsi{"__x86_indirect_thunk_rsi", {0xFF, 0xE6}};
static const registrar thunk_rdi{"__x86_indirect_thunk_rdi", {0xFF, 0xE7}};
// The 0x41 prefix selects r8 to r15 for the same register numbers.
static const registrar thunk_r8{"__x86_indirect_thunk_r8", {0x41, 0xFF, 0xE0}};
static const registrar thunk_r9{"__x86_indirect_thunk_r9", {0x41, 0xFF, 0xE1}};
static const registrar thunk_r10{"__x86_indirect_thunk_r10", {0x41, 0xFF, 0xE2}};
static const registrar thunk_r11{"__x86_indirect_thunk_r11", {0x41, 0xFF, 0xE3}};
static const registrar thunk_r12{"__x86_indirect_thunk_r12", {0x41, 0xFF, 0xE4}};
static const registrar thunk_r13{"__x86_indirect_thunk_r13", {0x41, 0xFF, 0xE5}};
static const registrar thunk_r14{"__x86_indirect_thunk_r14", {0x41, 0xFF, 0xE6}};
static const registrar thunk_r15{"__x86_indirect_thunk_r15", {0x41, 0xFF, 0xE7}};

} // namespace modhost
