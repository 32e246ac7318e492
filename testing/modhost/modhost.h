#pragma once
// A user-space host for real module files: it checks, binds, relocates and runs a signed .ko in
// low memory of the test process (code read-execute, read-only data read-only, as a host maps
// them), serves its host calls with stand-ins, traps its port I/O and interrupt masking for
// simulated devices (one interrupt flag per thread), and reports what it left behind.

#include "image/format/types.h"
#include "modules/host-abi/kernel.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace modhost {

struct log_line {
    int level;            // 0..7, or -1 when the text carried no level
    std::string text;     // device name prefix included for the device print operations
};

// Everything the stand-ins record; tests read and steer it. reset() between tests.
struct host_state {
    std::vector<log_line> log;
    std::vector<std::string> faults;           // misuse of the host interface by a module
    std::map<unsigned, int> irq_disabled;      // line -> disable depth
    u64 delay_us = 0;
    int fail_allocations_after = -1;           // >= 0: that many more allocations succeed
    std::function<void(spinlock *, bool locked)> on_lock;   // called after lock, before unlock
    std::map<std::string, int> calls;          // stand-in name -> times called
    void reset();   // also the calling thread's interrupt flag, and drops every lock holder
};
host_state &host();

// The calling thread's local interrupt flag, as cli / sti and the irqsave locks leave it: every
// thread is a processor of its own.
bool &irqs_enabled();

// Who holds a lock taken through the host's spinlock operations.
struct lock_holder {
    std::thread::id thread;
    bool irqsave;   // taken with local interrupts saved and disabled
};
std::optional<lock_holder> lock_holder_of(const spinlock *l);
bool held_by_this_thread(const spinlock *l);

// Counts a call of a stand-in (any thread).
void count_call(const char *name);

// The tick counter as the module sees it.
volatile unsigned long &jiffies();

// Allocation bookkeeping: the stand-ins record what they hand out.
void track(const void *p, const std::string &what, void (*release)(const void *) = nullptr);
bool untrack(const void *p);
std::vector<std::string> live_allocations();
// Frees what a module left behind (after a test has looked at the leak report).
void release_leftovers();
// Counts an allocation attempt; false when the test asked for it to fail.
bool allocation_allowed();

// Records a host-interface misuse.
void fault(const std::string &what);

// Simulated devices on the port bus.
struct port_device {
    virtual ~port_device() = default;
    virtual u32 port_in(u16 port, int width) = 0;
    virtual void port_out(u16 port, u32 value, int width) = 0;
};
void attach_ports(u16 base, u16 count, port_device *dev);
void detach_ports(port_device *dev);
u32 port_read(u16 port, int width);
void port_write(u16 port, u32 value, int width);

// Stand-in registration (static objects in the stand-in files).
struct registrar {
    registrar(const char *name, void *fn);                                         // function
    registrar(const char *name, usize size, usize align, void (*init)(void *), void **slot);  // data
    registrar(const char *name, std::initializer_list<u8> code);                   // code stub
};
#define MODHOST_FUNC(sym, fn)                                                                \
    static const ::modhost::registrar KI_CAT(modhost_reg_, __COUNTER__) {                    \
        #sym, reinterpret_cast<void *>(&fn)                                                  \
    }
// Data the module imports lives in low memory; *slot points at it once the first module loads.
#define MODHOST_DATA(sym, type, slot, init)                                                  \
    static const ::modhost::registrar KI_CAT(modhost_reg_, __COUNTER__) {                    \
        #sym, sizeof(type), alignof(type), init, reinterpret_cast<void **>(&slot)             \
    }

class module {
public:
    ~module();
    module(const module &) = delete;
    module &operator=(const module &) = delete;

    const std::string &name() const { return name_; }
    // Runs cleanup_module and releases the image; the destructor does it too.
    void unload();
    bool loaded() const { return image_ != nullptr; }

    void *symbol(const std::string &name) const;      // any defined symbol of the image
    void *exported(const std::string &name) const;    // through __ksymtab
    template <typename F> F *exported_fn(const std::string &name) const {
        return reinterpret_cast<F *>(exported(name));
    }
    u32 export_crc(const std::string &name) const;    // through __kcrctab; 0 when absent
    const std::multimap<std::string, std::string> &modinfo() const { return modinfo_; }
    // Switches every per-site debug print of the module on or off.
    void set_debug(bool on);

    struct section_view {
        u8 *addr;
        usize size;
    };
    section_view section(const std::string &name) const;

private:
    friend struct loader;
    module() = default;
    std::string name_;
    u8 *image_ = nullptr;
    usize image_size_ = 0;
    std::map<std::string, section_view> sections_;
    std::map<std::string, void *> symbols_;
    std::multimap<std::string, std::string> modinfo_;
    void (*exit_)() = nullptr;
};

struct load_result {
    std::unique_ptr<module> mod;
    std::string error;      // empty on success
    int init_result = 0;
};

// Loads a module file: every check comes before the first byte of it runs; a refused file leaves
// nothing behind. `args` are the load arguments ("name=value ..."); `cert` is the PEM certificate
// the signature must verify against (default: the build tree's).
load_result load(const std::string &path, const std::string &args = "", const std::string &cert = "");
// The same on a file image in memory (used for corrupted copies).
load_result load_bytes(const std::vector<u8> &file, const std::string &args = "",
                       const std::string &cert = "");

// Every check of load() but the signature's, on an unsigned image; nothing of it runs. Returns
// the refusal, or "" (for the fuzz target).
std::string check_unsigned_image(const std::vector<u8> &image, const std::string &args = "");

std::string default_cert();

// A host stand-in by its symbol name, as a module would bind it (for test drivers that play the
// role of another module calling the host).
void *host_symbol(const std::string &name);
template <typename F> F *host_function(const std::string &name) { return reinterpret_cast<F *>(host_symbol(name)); }

} // namespace modhost
