// C2 transactions bit-banged through the port driver's line operations. Interrupts are masked
// only for the low phase of a clock pulse so that none stretches it.

#include "modules/c2port/c2port.h"

namespace {

// Each poll costs one strobe plus a delay, about 3 microseconds, so a missing acknowledgement is
// given up after roughly 60.
constexpr int ack_polls = 20;
constexpr int in_busy_polls = 20;
// One poll is a whole address-register read: 12 strobes of 2 microseconds plus a 1 microsecond
// pause, so the full count busy-waits for at least 250 ms.
constexpr int out_ready_polls = 10000;

const c2port_client_ops &ops(c2port_record *port) { return *port->client_ops; }

void send_bit(c2port_record *port, int bit) {
    ops(port).set_data(port, bit);
    c2port_strobe_ck(port);
}

// Least significant bit first: 0x05 goes out as 1, 0, 1, then five zeros.
void send_byte(c2port_record *port, u8 byte) {
    for (int i = 0; i < 8; ++i) send_bit(port, (byte >> i) & 1);
}

// Least significant bit first: each bit lands at the top and moves down.
u8 receive_byte(c2port_record *port) {
    u8 byte = 0;
    for (int i = 0; i < 8; ++i) {
        // Shifting before sampling leaves the eighth bit at the top. Samples 1, 0, 1 and five
        // zeros give 0x80, 0x40, 0xA0 and finally 0x05.
        byte >>= 1;
        c2port_strobe_ck(port);
        if (ops(port).get_data(port)) byte |= 0x80;
    }
    return byte;
}

// Expects the data line already released to input. The strobe that finds it high is used up, so a
// following receive_byte starts on the next one.
bool wait_for_ack(c2port_record *port) {
    for (int i = 0; i < ack_polls; ++i) {
        c2port_strobe_ck(port);
        if (ops(port).get_data(port)) return true;
        ki_udelay_const(1);
    }
    return false;
}

} // namespace

extern "C" {

// Leaves the clock high. Interrupt state is not saved, so call with interrupts enabled.
void c2port_strobe_ck(c2port_record *port) {
    ki_local_irq_disable();
    ops(port).set_clock(port, 0);
    ki_udelay_const(1);
    ops(port).set_clock(port, 1);
    ki_local_irq_enable();
    ki_udelay_const(1);
}

// Only the longer low time, 25 microseconds against 1, tells a reset from a clock pulse.
void c2_reset_pulse(c2port_record *port) {
    ki_local_irq_disable();
    ops(port).set_clock(port, 0);
    ki_udelay_const(25);
    ops(port).set_clock(port, 1);
    ki_local_irq_enable();
    ki_udelay_const(1);
}

void c2port_write_ar(c2port_record *port, u8 address) {
    c2port_strobe_ck(port);
    ops(port).set_data_dir(port, 0);
    // Instruction bits go out low bit first: 1, 1 writes the address register and 0, 1 reads it.
    send_bit(port, 1);
    send_bit(port, 1);
    send_byte(port, address);
    ops(port).set_data_dir(port, 1);
    c2port_strobe_ck(port);
}

void c2port_read_ar(c2port_record *port, u8 *status) {
    c2port_strobe_ck(port);
    ops(port).set_data_dir(port, 0);
    send_bit(port, 0);
    send_bit(port, 1);
    // Released before the first receive strobe, so both ends never drive the line together.
    ops(port).set_data_dir(port, 1);
    *status = receive_byte(port);
    c2port_strobe_ck(port);
}

int c2port_write_dr(c2port_record *port, u8 data) {
    c2port_strobe_ck(port);
    ops(port).set_data_dir(port, 0);
    send_bit(port, 1);
    send_bit(port, 0);
    // Two zero length bits request a one-byte transfer.
    send_bit(port, 0);
    send_bit(port, 0);
    send_byte(port, data);
    ops(port).set_data_dir(port, 1);
    if (!wait_for_ack(port)) return -ki_eio;
    c2port_strobe_ck(port);
    return 0;
}

int c2port_read_dr(c2port_record *port, u8 *data) {
    c2port_strobe_ck(port);
    ops(port).set_data_dir(port, 0);
    send_bit(port, 0);
    send_bit(port, 0);
    send_bit(port, 0);
    send_bit(port, 0);
    ops(port).set_data_dir(port, 1);
    // On timeout *data stays unwritten.
    if (!wait_for_ack(port)) return -ki_eio;
    *data = receive_byte(port);
    c2port_strobe_ck(port);
    return 0;
}

int c2_wait_in_busy_clear(c2port_record *port) {
    for (int i = 0; i < in_busy_polls; ++i) {
        u8 status;
        c2port_read_ar(port, &status);
        if (!(status & c2_in_busy)) return 0;
        ki_udelay_const(1);
    }
    return -ki_eio;
}

int c2_wait_out_ready(c2port_record *port) {
    for (int i = 0; i < out_ready_polls; ++i) {
        u8 status;
        c2port_read_ar(port, &status);
        if (status & c2_out_ready) return 0;
        ki_udelay_const(1);
    }
    return -ki_eio;
}

} // extern "C"
