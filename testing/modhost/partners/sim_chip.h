#pragma once
// A simulated NS7319 chip on the test host's port bus: both register pages, 64 KiB of buffer
// memory with the receive ring the chip fills, interrupt status, read-to-clear tallies and a
// transmitter the test completes by hand.

#include "testing/modhost/modhost.h"

#include <functional>
#include <vector>

struct sim_access {
    bool write;
    u8 page;    // 0 or 1, selected when the access happened
    u8 reg;
    u8 value;
    bool operator==(const sim_access &) const = default;
};

// What guarded the chip at an access. The chip cannot tell; whoever owns it knows the device's
// lock and line and answers through `guard`.
struct sim_guard {
    bool locked = false;     // the device's register lock, held by the accessing thread
    bool irqs_off = false;   // the accessing thread's local interrupts
    bool line_off = false;   // the device's interrupt line
};

struct sim_send {
    u8 page;
    u16 length;
};

class sim_chip : public modhost::port_device {
public:
    explicit sim_chip(u16 base);
    ~sim_chip() override;

    u32 port_in(u16 port, int width) override;
    void port_out(u16 port, u32 value, int width) override;

    // What the chip would put in its ring: a header and the frame at CURR, then CURR moves on.
    // A frame that would enter the boundary page is not stored: the ring is full (ISR 0x10).
    bool receive(const std::vector<u8> &frame, u8 status = 0x01);
    // Writes a raw header at a ring page (for corrupt headers) and sets CURR past it.
    void put_header(u8 page, u8 status, u8 nxpg, u16 count);
    // The transmitter finishes: TSR, and ISR 0x02 (sent) or 0x08 (error).
    void finish_send(u8 tsr);

    std::vector<sim_access> writes() const;   // the trace, writes only
    void clear_trace() {
        trace.clear();
        guards.clear();
    }
    int page() const { return (cr >> 6) & 1; }

    u16 base;
    u8 cr = 0x21;
    bool transmitting = false;
    u8 isr = 0, tsr = 0, imr = 0, rcr = 0, tcr = 0, dcr = 0;
    u8 pstart = 0, pstop = 0, bnry = 0, tpsr = 0, curr = 0;
    u16 tbcr = 0, rbcr = 0;
    u8 par[6] = {}, mar[8] = {};
    u8 tally[3] = {};
    int par_bad_readback = -1;       // this PAR index reads back wrong
    bool sticky_isr = false;         // acknowledging does not clear ISR
    std::vector<sim_send> sends;
    std::vector<sim_access> trace;
    std::function<sim_guard()> guard;
    std::vector<sim_guard> guards;   // one per trace entry
    std::vector<u8> memory = std::vector<u8>(65536);
};
