// Host state, low memory, the stand-in registry and the trap that serves port I/O.

#include "testing/modhost/internal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <ucontext.h>

namespace modhost {

// Built on the first call, so static constructors elsewhere can use it whatever order they run in.
host_state &host() {
    static host_state h;
    return h;
}

namespace {
// Stand-ins called from several threads record through this.
std::mutex &record_lock() {
    static std::mutex m;
    return m;
}
} // namespace

// Interrupts are switched back on for the calling thread alone, as that flag is per thread.
// Tracked allocations are left alone; release_leftovers deals with those.
void host_state::reset() {
    log.clear();
    faults.clear();
    irqs_enabled() = true;
    drop_lock_holders();
    irq_disabled.clear();
    delay_us = 0;
    fail_allocations_after = -1;
    on_lock = nullptr;
    calls.clear();
}

// One flag per thread, as each processor has its own; a new thread starts with interrupts enabled.
bool &irqs_enabled() {
    thread_local bool enabled = true;
    return enabled;
}

void count_call(const char *name) {
    std::lock_guard<std::mutex> g(record_lock());
    ++host().calls[name];
}

// Records a misuse and returns, so the caller must still choose a way to go on. It takes
// record_lock, which is not recursive, so it must not be called with that lock held.
void fault(const std::string &what) {
    std::lock_guard<std::mutex> g(record_lock());
    std::fprintf(stderr, "modhost: %s\n", what.c_str());
    host().faults.push_back(what);
}

// ---- allocation bookkeeping

namespace {
// What a live allocation is called in leak reports, and how to free it; release may be null, and
// then release_leftovers just forgets the entry.
struct tracked {
    std::string what;
    void (*release)(const void *);
};
std::map<const void *, tracked> &live() {
    static std::map<const void *, tracked> m;
    return m;
}
} // namespace

void track(const void *p, const std::string &what, void (*release)(const void *)) { live()[p] = {what, release}; }
void release_leftovers() {
    // The map is moved out first, so a release function that calls track or untrack does not
    // change the map being walked.
    auto all = std::move(live());
    live().clear();
    for (auto &[p, t] : all)
        if (t.release) t.release(p);
}
// False means the pointer is not live: it was freed before or never tracked.
bool untrack(const void *p) { return live().erase(p) == 1; }
std::vector<std::string> live_allocations() {
    std::vector<std::string> out;
    for (const auto &[p, t] : live()) out.push_back(t.what);
    return out;
}
// A negative count sets no limit. With 2, two allocations succeed while the count goes to 1 and 0;
// later ones fail, and the count stays at 0 until it is set anew.
bool allocation_allowed() {
    int &n = host().fail_allocations_after;
    if (n < 0) return true;
    if (n == 0) return false;
    --n;
    return true;
}

// ---- low memory

void *low_map(usize size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    // The whole block must end at or below 2 GiB, so that its addresses fit the sign-extended
    // 32-bit fields x86-64 module code may use.
    if (p == MAP_FAILED || reinterpret_cast<u64>(p) + size > 0x80000000ull) {
        std::fprintf(stderr, "modhost: no low memory for a module image\n");
        std::abort();
    }
    return p;
}

void low_unmap(void *p, usize size) { munmap(p, size); }

namespace {

// Hands out pieces of one 1 MiB low block, mapped on first use. Pieces are never given back, so
// addresses handed to modules stay valid.
struct low_arena {
    u8 *base = nullptr;
    usize used = 0, size = 1u << 20;
    void *take(usize n, usize align) {
        if (!base) base = static_cast<u8 *>(low_map(size));
        // Rounds up to the alignment, which must be a power of two: 20 with alignment 16 gives 35
        // & ~15 = 32.
        used = (used + align - 1) & ~(align - 1);
        if (used + n > size) {
            std::fprintf(stderr, "modhost: low arena exhausted\n");
            std::abort();
        }
        void *p = base + used;
        used += n;
        return p;
    }
};
low_arena &arena() {
    static low_arena a;
    return a;
}

// One name modules can link to. The kind decides which fields count: fn for func; size, align,
// init and slot for data; bytes for code.
struct standin {
    enum kind { func, data, code } k = func;
    void *fn = nullptr;
    usize size = 0, align = 1;
    void (*init)(void *) = nullptr;
    void **slot = nullptr;
    std::vector<u8> bytes;
    void *bound = nullptr;   // low-memory address handed to modules
};
std::map<std::string, standin> &registry() {
    static std::map<std::string, standin> r;
    return r;
}

void bind(standin &s) {
    if (s.bound) return;
    switch (s.k) {
    case standin::func: {
        // jmp *0(%rip); .quad target
        u8 *t = static_cast<u8 *>(arena().take(16, 16));
        // The jump reads its 64-bit target from the eight bytes right after it, so a low address
        // leads to a host function that may lie anywhere. It uses 14 of the 16 bytes taken.
        const u8 jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};
        std::memcpy(t, jmp, 6);
        u64 target = reinterpret_cast<u64>(s.fn);
        std::memcpy(t + 6, &target, 8);
        s.bound = t;
        break;
    }
    case standin::data:
        s.bound = arena().take(s.size, s.align);
        std::memset(s.bound, 0, s.size);
        if (s.init) s.init(s.bound);
        // Host code reaches the object through the slot, so it and the modules share one copy.
        if (s.slot) *s.slot = s.bound;
        break;
    case standin::code:
        s.bound = arena().take(s.bytes.size(), 16);
        std::memcpy(s.bound, s.bytes.data(), s.bytes.size());
        break;
    }
}

// Binds what is registered at the first call. A name registered later stays unbound, and
// standin_address then gives null for it.
void bind_all() {
    static bool done = false;
    if (done) return;
    done = true;
    for (auto &[n, s] : registry()) bind(s);
}

} // namespace

registrar::registrar(const char *name, void *fn) {
    standin s;
    s.k = standin::func;
    s.fn = fn;
    registry()[name] = s;
}
registrar::registrar(const char *name, usize size, usize align, void (*init)(void *), void **slot) {
    standin s;
    s.k = standin::data;
    s.size = size;
    s.align = align;
    s.init = init;
    s.slot = slot;
    registry()[name] = s;
    // Host code may touch its data before any module loads.
}
registrar::registrar(const char *name, std::initializer_list<u8> code) {
    standin s;
    s.k = standin::code;
    s.bytes = code;
    registry()[name] = s;
}

void *standin_address(const std::string &name) {
    bind_all();
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second.bound;
}

void *host_symbol(const std::string &name) { return standin_address(name); }

// Makes the low-memory data exist for host code that runs before the first load.
void ensure_bound() { bind_all(); }

// ---- loaded images

namespace {
std::map<const u8 *, usize> &images() {
    static std::map<const u8 *, usize> m;
    return m;
}
} // namespace

void register_image(const void *base, usize size);
bool in_image(const void *p) {
    auto *b = static_cast<const u8 *>(p);
    for (const auto &[base, size] : images())
        if (b >= base && b < base + size) return true;
    return false;
}
void unregister_image(const void *base) { images().erase(static_cast<const u8 *>(base)); }

// ---- port bus

namespace {
// Ranges may overlap: port_read and port_write use the first match, so the device attached earlier
// wins.
struct port_range {
    u16 base, count;
    port_device *dev;
};
std::vector<port_range> &ports() {
    static std::vector<port_range> v;
    return v;
}
} // namespace

void attach_ports(u16 base, u16 count, port_device *dev) { ports().push_back({base, count, dev}); }
void detach_ports(port_device *dev) { std::erase_if(ports(), [&](const port_range &r) { return r.dev == dev; }); }

u32 port_read(u16 port, int width) {
    for (const auto &r : ports())
        if (port >= r.base && port - r.base < r.count) return r.dev->port_in(port, width);
    fault("read of unclaimed port " + std::to_string(port));
    // Ones in the full width, as an empty bus reads; the fault is on record, and the module
    // carries on.
    return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
}
void port_write(u16 port, u32 value, int width) {
    for (const auto &r : ports())
        if (port >= r.base && port - r.base < r.count) return r.dev->port_out(port, value, width);
    fault("write of unclaimed port " + std::to_string(port));
}

// ---- the trap: module code runs without I/O privilege, so IN, OUT, CLI and STI fault

namespace {
struct sigaction previous_segv;

// Carries out the one privileged instruction that faulted, on the saved registers, then moves rip
// past it so the module resumes as if it had run. It works on the faulting thread, so the
// per-thread interrupt flag is the right one.
void on_segv(int sig, siginfo_t *info, void *ctx) {
    auto *uc = static_cast<ucontext_t *>(ctx);
    greg_t &rip = uc->uc_mcontext.gregs[REG_RIP];
    greg_t &rax = uc->uc_mcontext.gregs[REG_RAX];
    u16 dx = u16(uc->uc_mcontext.gregs[REG_RDX]);
    const u8 *p = reinterpret_cast<const u8 *>(rip);
    if (in_image(p)) {
        usize len = 0;
        bool op16 = false;
        if (p[0] == 0x66) op16 = true, len = 1;
        u8 op = p[len++];
        // The low opcode bit separates byte from word access, and the 0x66 prefix narrows 4 bytes
        // to 2: 66 ED is a 2-byte read, ED a 4-byte one.
        int width = (op & 1) ? (op16 ? 2 : 4) : 1;
        // As on the processor, 1- and 2-byte reads keep the rest of rax, while a 4-byte read
        // clears the upper half.
        auto set_ax = [&](u32 v) {
            if (width == 1) rax = (rax & ~greg_t(0xFF)) | v;
            else if (width == 2) rax = (rax & ~greg_t(0xFFFF)) | v;
            else rax = greg_t(v);
        };
        u32 mask = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
        bool handled = true;
        switch (op) {
        // This form has its port number in the byte after the opcode, so the instruction is one
        // byte longer.
        case 0xE4: case 0xE5: set_ax(port_read(p[len], width) & mask); ++len; break;
        case 0xEC: case 0xED: set_ax(port_read(dx, width) & mask); break;
        case 0xE6: case 0xE7: port_write(p[len], u32(rax) & mask, width); ++len; break;
        case 0xEE: case 0xEF: port_write(dx, u32(rax) & mask, width); break;
        case 0xFA: irqs_enabled() = false; break;
        case 0xFB: irqs_enabled() = true; break;
        default: handled = false;
        }
        if (handled) {
            rip += greg_t(len);
            return;
        }
        std::fprintf(stderr, "modhost: module faulted at %p (opcode %02x) on access to %p\n",
                     static_cast<const void *>(p), op, info->si_addr);
    }
    // Not ours: the previous handler sees the fault when the instruction runs again.
    sigaction(SIGSEGV, &previous_segv, nullptr);
    (void)sig;
}

void install_trap() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_segv;
        // SA_NODEFER leaves SIGSEGV unblocked in the handler, so device code run from it can fault
        // in turn and still reach a handler.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &previous_segv);
    });
}
} // namespace

void register_image(const void *base, usize size) {
    // The trap must be in place before code in the image runs, since its port accesses depend on
    // it.
    install_trap();
    images()[static_cast<const u8 *>(base)] = size;
}

std::string default_cert() {
    if (const char *e = std::getenv("KI_MODULE_CERT")) return e;
#ifdef KI_MODULE_CERT_PATH
    return KI_MODULE_CERT_PATH;
#else
    return "";
#endif
}

} // namespace modhost
