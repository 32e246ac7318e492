/*
 * Models the chip as a register file behind 16 ports. Accesses by the driver go through port_in
 * and port_out, which pick the register page from cr and log each access, while the test plays the
 * network side with receive and finish_send. The guards list grows in step with the trace, so
 * equal indexes describe the same access.
 */
#include "testing/modhost/partners/sim_chip.h"

#include <cstring>

sim_chip::sim_chip(u16 b) : base(b) { modhost::attach_ports(base, 16, this); }
sim_chip::~sim_chip() { modhost::detach_ports(this); }

u32 sim_chip::port_in(u16 port, int) {
    u8 reg = u8(port - base), v = 0xFF;
    if (reg == 0) {
        v = u8(cr | (transmitting ? 0x04 : 0));
    } else if (page() == 0) {
        switch (reg) {
        case 0x03: v = bnry; break;
        case 0x04: v = tsr; break;
        case 0x07: v = isr; break;
        case 0x0D: case 0x0E: case 0x0F:
            v = tally[reg - 0x0D];
            tally[reg - 0x0D] = 0;   // read to clear
            break;
        }
    } else {
        if (reg >= 1 && reg <= 6) v = u8(par[reg - 1] ^ (par_bad_readback == reg - 1 ? 0x5A : 0));
        else if (reg == 7) v = curr;
        else v = mar[reg - 8];
    }
    trace.push_back({false, u8(page()), reg, v});
    guards.push_back(guard ? guard() : sim_guard{});
    return v;
}

void sim_chip::port_out(u16 port, u32 value, int) {
    u8 reg = u8(port - base), v = u8(value);
    // Logged before the write takes effect, so a command write that switches pages is recorded
    // under the old page.
    trace.push_back({true, u8(page()), reg, v});
    guards.push_back(guard ? guard() : sim_guard{});
    if (reg == 0) {
        // The transmit bit is not stored in cr; it reads back from the transmitting flag until
        // finish_send clears it.
        cr = u8(v & ~0x04);
        if (v & 0x04) {
            transmitting = true;
            sends.push_back({tpsr, tbcr});
        }
        return;
    }
    if (page() == 1) {
        if (reg <= 6) par[reg - 1] = v;
        else if (reg == 7) curr = v;
        else mar[reg - 8] = v;
        return;
    }
    switch (reg) {
    case 0x01: pstart = v; break;
    case 0x02: pstop = v; break;
    case 0x03: bnry = v; break;
    case 0x04: tpsr = v; break;
    case 0x05: tbcr = u16((tbcr & 0xFF00) | v); break;
    case 0x06: tbcr = u16((tbcr & 0x00FF) | (v << 8)); break;
    // Writing a 1 clears that bit: isr 0x03 written with 0x01 leaves 0x02.
    case 0x07: if (!sticky_isr) isr = u8(isr & ~v); break;
    case 0x0A: rbcr = u16((rbcr & 0xFF00) | v); break;
    case 0x0B: rbcr = u16((rbcr & 0x00FF) | (v << 8)); break;
    case 0x0C: rcr = v; break;
    case 0x0D: tcr = v; break;
    case 0x0E: dcr = v; break;
    case 0x0F: imr = v; break;
    }
}

bool sim_chip::receive(const std::vector<u8> &frame, u8 status) {
    // The count includes the 4-byte ring header, so a 252-byte frame fills one page and a 253-byte
    // frame needs two.
    u16 count = u16(frame.size() + 4);
    int pages = (count + 255) / 256;
    for (int i = 0, p = curr; i < pages; ++i, p = p + 1 == pstop ? pstart : p + 1)
        if (p == bnry) {
            isr |= 0x10;
            return false;
        }
    int next = curr + pages;
    // With pstart 0x46, pstop 0x80, curr 0x7E and 3 pages, next is 0x81 and wraps to 0x47.
    if (next >= pstop) next = pstart + (next - pstop);
    usize at = usize(curr) * 256;
    std::vector<u8> bytes = {status, u8(next), u8(count), u8(count >> 8)};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    for (u8 b : bytes) {
        memory[at++] = b;
        if (at == usize(pstop) * 256) at = usize(pstart) * 256;
    }
    curr = u8(next);
    isr |= 0x01;
    return true;
}

void sim_chip::put_header(u8 pg, u8 status, u8 nxpg, u16 count) {
    u8 *h = &memory[usize(pg) * 256];
    h[0] = status;
    h[1] = nxpg;
    h[2] = u8(count);
    h[3] = u8(count >> 8);
}

void sim_chip::finish_send(u8 status) {
    transmitting = false;
    tsr = status;
    isr |= (status & 0x01) ? 0x02 : 0x08;
}

std::vector<sim_access> sim_chip::writes() const {
    std::vector<sim_access> w;
    for (const auto &a : trace)
        if (a.write) w.push_back(a);
    return w;
}
