#pragma once
// A C2 port driver as port drivers outside the core are: it owns the clock and data lines of one
// simulated target, hands the core its line operations, and records every line event.

#include "modules/c2port/c2port.h"
#include "testing/modhost/partners/c2_target.h"

#include <string>
#include <vector>

namespace modhost::partners {

struct c2_line_event {
    char what;           // 'C' clock, 'D' data level, 'R' data direction, 'G' data sampled,
                         // 'A' access, 'W' wait (value in microseconds)
    unsigned long value;
    bool irqs_enabled;   // the host's interrupt state when it happened
    bool operator==(const c2_line_event &) const = default;
};

class c2_port_driver {
public:
    c2_port_driver(u16 block_size, u16 blocks, c2_target::config cfg = {});
    ~c2_port_driver();
    c2_port_driver(const c2_port_driver &) = delete;
    c2_port_driver &operator=(const c2_port_driver &) = delete;

    c2port_client_ops ops;   // the core hands these back with every call
    c2_target target;
    std::vector<c2_line_event> trace;
    std::vector<int> access_calls;
    // Line operations made while the driver, not the core, owned the lines.
    int foreign_line_ops = 0;
    // Line operations made while the port's mutex was not held.
    int unlocked_line_ops = 0;

    static c2_port_driver &of(c2port_record *port);

    void clear_trace() { trace.clear(); }
    // The levels the core drove on the data line at each rising clock edge.
    std::vector<int> bits_driven() const;
    // Clock strobes (rising edges) in the trace.
    int strobes() const;

private:
    bool lines_with_core() const { return !access_calls.empty() && access_calls.back() == 1; }
    void record(char what, unsigned long value);
    void line_op(c2port_record *port);
    static void set_access(c2port_record *port, int on);
    static void set_data_dir(c2port_record *port, int dir);
    static int get_data(c2port_record *port);
    static void set_data(c2port_record *port, int level);
    static void set_clock(c2port_record *port, int level);

    int dir_ = 1;
    int data_ = 1;
};

} // namespace modhost::partners
