#pragma once
// Core host services as modules call them. Port I/O and interrupt masking are the processor's own
// instructions, as the host runs them.

#include "modules/host-abi/module.h"

enum : int {
    ki_eio = 5, ki_enoent = 2, ki_enomem = 12, ki_ebusy = 16, ki_enodev = 19, ki_einval = 22,
    ki_eaddrnotavail = 99,
};

// Pointers that carry an error number use the top 4095 values of the address space.
template <typename T> inline T *ki_err_ptr(long err) { return reinterpret_cast<T *>(err); }
inline bool ki_is_err(const void *p) { return reinterpret_cast<unsigned long>(p) >= (unsigned long)-4095; }
inline long ki_ptr_err(const void *p) { return reinterpret_cast<long>(p); }

// Allocation flags.
enum : u32 { ki_gfp_atomic = 0xA20, ki_gfp_kernel = 0xCC0, ki_gfp_zero = 0x100 };

// Log levels, as the byte 0x01 and a digit in front of a format.
#define KI_LOG_ERR "\0013"
#define KI_LOG_WARNING "\0014"
#define KI_LOG_NOTICE "\0015"
#define KI_LOG_INFO "\0016"
#define KI_LOG_DEBUG "\0017"

struct spinlock {
    u32 raw;
};

// A per-site debug print: the host switches sites on by setting bit 0 of `flags`.
struct debug_site {
    const char *format;
    u32 line;
    u32 flags;
};
inline constexpr u32 debug_site_on = 1;

#define KI_DEBUG_SITE(name, fmt)                                                             \
    [[gnu::section("__dyndbg"), gnu::used, gnu::aligned(8)]] static debug_site name = {      \
        fmt, __LINE__, 0}

extern "C" {
int _printk(const char *fmt, ...);
void *__kmalloc(usize size, u32 flags);
void kfree(const void *p);
s64 strscpy(char *d, const char *s, usize n);
void _raw_spin_lock(spinlock *l);
void _raw_spin_unlock(spinlock *l);
unsigned long _raw_spin_lock_irqsave(spinlock *l);
void _raw_spin_unlock_irqrestore(spinlock *l, unsigned long flags);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
void __udelay(unsigned long usecs);
extern volatile unsigned long jiffies;
}

inline void ki_mdelay(unsigned int ms) {
    while (ms--) __udelay(1000);
}

inline u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
}
inline u16 inw(u16 port) {
    u16 v;
    asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outb(u8 v, u16 port) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
inline void outw(u16 v, u16 port) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }

inline void ki_set_bit(unsigned nr, u64 *word) {
    __atomic_fetch_or(word, u64(1) << nr, __ATOMIC_SEQ_CST);
}
inline void ki_clear_bit(unsigned nr, u64 *word) {
    __atomic_fetch_and(word, ~(u64(1) << nr), __ATOMIC_SEQ_CST);
}
inline bool ki_test_bit(unsigned nr, const u64 *word) { return (__atomic_load_n(word, __ATOMIC_RELAXED) >> nr) & 1; }
