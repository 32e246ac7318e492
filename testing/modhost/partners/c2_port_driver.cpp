/*
 * Stands in for a port driver: clock, data and direction calls are recorded in a trace and passed
 * on to the simulated target. The core hands back only a port record, so a global map keyed by the
 * address of the ops table finds the driver behind it. Constructor and destructor keep that map
 * and the bench list in step with the live objects, and one shared delay hook ages the targets of
 * the whole bench.
 */
#include "testing/modhost/partners/c2_port_driver.h"

#include "testing/modhost/modhost.h"
#include "testing/modhost/partners/host_services.h"

#include <algorithm>
#include <map>

namespace modhost::partners {

namespace {
// Time passes for every target on the bench at once.
std::vector<c2_port_driver *> &bench() {
    static std::vector<c2_port_driver *> v;
    return v;
}
std::map<const c2port_client_ops *, c2_port_driver *> &owners() {
    static std::map<const c2port_client_ops *, c2_port_driver *> m;
    return m;
}
} // namespace

c2_port_driver::c2_port_driver(u16 block_size, u16 blocks, c2_target::config cfg)
    : ops{block_size, blocks, set_access, set_data_dir, get_data, set_data, set_clock},
      target([&] {
          // The port geometry overrides any flash size in cfg: 512-byte blocks times 16 give 8192
          // bytes.
          cfg.flash_size = usize(block_size) * blocks;
          return cfg;
      }()) {
    owners()[&ops] = this;
    bench().push_back(this);
    // Each new driver replaces the hook with an equal one. It walks the bench when called, so
    // drivers added or removed later are still covered.
    services().on_delay = [](unsigned long us) {
        for (auto *d : bench()) {
            d->target.elapse_us(us);
            d->record('W', us);
        }
    };
}

c2_port_driver::~c2_port_driver() {
    owners().erase(&ops);
    std::erase(bench(), this);
    if (bench().empty()) services().on_delay = nullptr;
}

c2_port_driver &c2_port_driver::of(c2port_record *port) {
    // at() throws for an ops table that belongs to no live driver, such as a copy of ops.
    return *owners().at(port->client_ops);
}

void c2_port_driver::record(char what, unsigned long value) {
    trace.push_back({what, value, irqs_enabled()});
}

void c2_port_driver::set_access(c2port_record *port, int on) {
    auto &d = of(port);
    d.access_calls.push_back(on);
    d.record('A', unsigned(on));
}

void c2_port_driver::line_op(c2port_record *port) {
    if (!lines_with_core()) ++foreign_line_ops;
    if (!port->mutex.owner) ++unlocked_line_ops;
}

void c2_port_driver::set_data_dir(c2port_record *port, int dir) {
    auto &d = of(port);
    d.line_op(port);
    d.dir_ = dir;
    d.record('R', unsigned(dir));
    d.target.set_data_dir(dir);
}

int c2_port_driver::get_data(c2port_record *port) {
    auto &d = of(port);
    d.line_op(port);
    int v = d.target.get_data();
    d.record('G', unsigned(v));
    return v;
}

void c2_port_driver::set_data(c2port_record *port, int level) {
    auto &d = of(port);
    d.line_op(port);
    d.data_ = level ? 1 : 0;
    d.record('D', unsigned(d.data_));
    d.target.set_data(level);
}

void c2_port_driver::set_clock(c2port_record *port, int level) {
    auto &d = of(port);
    // Raising the clock to its idle level is how the core takes the lines; any pulse while the
    // driver owns them is traffic on lines the core gave back.
    if (level == 0) d.line_op(port);
    d.record('C', unsigned(level ? 1 : 0));
    d.target.set_clock(level);
}

std::vector<int> c2_port_driver::bits_driven() const {
    std::vector<int> bits;
    // The replay assumes a released, high line until an event says otherwise. R=0, D=1, C=1, D=0,
    // C=1 yields {1, 0}; a trace cleared while the host drives the line loses bits until the next
    // R=0.
    int dir = 1, data = 1;
    for (const auto &e : trace) {
        if (e.what == 'R') dir = int(e.value);
        if (e.what == 'D') data = int(e.value);
        if (e.what == 'C' && e.value == 1 && dir == 0) bits.push_back(data);
    }
    return bits;
}

int c2_port_driver::strobes() const {
    return int(std::count_if(trace.begin(), trace.end(),
                             [](const c2_line_event &e) { return e.what == 'C' && e.value == 1; }));
}

} // namespace modhost::partners
