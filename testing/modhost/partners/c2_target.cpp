/*
 * Simulates the target end of a C2 link bit by bit, with a flash behind it. The test side moves
 * the lines and the simulated time; a rising clock edge reaches strobe(), which steps the protocol
 * phase and hands finished transfers to data_written() or data_read(). Bytes for the flash data
 * address feed a second state machine, engine_, whose replies wait in a one-byte slot. Protocol
 * mistakes are collected as violations while the simulation carries on.
 */
#include "testing/modhost/partners/c2_target.h"

#include <algorithm>

namespace modhost {

namespace {
constexpr uint8_t fpctl = 0x02;
constexpr uint8_t fpdat = 0xB4;
// Inclusive limit: a low pulse of 20 us resets the target, one of 19 us is an ordinary strobe.
constexpr unsigned long reset_low_us = 20;
} // namespace

c2_target::c2_target(config c) : flash(c.flash_size, 0xFF), cfg(c) {}

void c2_target::flag(std::string what) { violations_.push_back(std::move(what)); }

void c2_target::elapse_us(unsigned long us) { now_us_ += us; }

void c2_target::set_data(int level) { host_level_ = level ? 1 : 0; }

void c2_target::set_data_dir(int dir) {
    // Only the step from released (1) to driven (0) starts an instruction, so the host must let go
    // of the line before the next one.
    dir = dir ? 1 : 0;
    // The host takes the line only right after a START strobe: an instruction follows.
    if (dir == 0 && dir_ == 1) {
        phase_ = phase::ins;
        bits_ = 0;
        shift_ = 0;
    }
    dir_ = dir;
}

int c2_target::get_data() const {
    if (dir_ == 0) return host_level_;
    return drive_;
}

void c2_target::set_clock(int level) {
    level = level ? 1 : 0;
    if (level == clock_) return;
    clock_ = level;
    if (level == 0)
        clock_low_since_ = now_us_;
    else
        strobe(now_us_ - clock_low_since_);
}

bool c2_target::take_host_bit(int &bit) {
    if (dir_ != 0) {
        flag("host released the data line in the middle of a field");
        return false;
    }
    bit = host_level_;
    // Fields arrive lowest bit first: instruction bits 0 then 1 make shift_ 2, an address read.
    shift_ |= static_cast<unsigned>(bit) << bits_;
    ++bits_;
    return true;
}

void c2_target::strobe(unsigned long low_us) {
    if (!cfg.present) return;
    if (low_us >= reset_low_us) {
        // Reset drops the protocol and flash-programming state but keeps the flash contents, the
        // latched address and the recorded violations.
        ++resets_;
        phase_ = phase::idle;
        programming_ = false;
        fpctl_step_ = 0;
        engine_ = engine::idle;
        out_pending_ = false;
        busy_reads_ = 0;
        drive_ = 1;
        return;
    }
    int bit = 0;
    switch (phase_) {
    case phase::idle: // START
        // The phase stays idle here; set_data_dir() moves it on when the host takes the line.
        drive_ = 1;
        return;
    case phase::stop: // STOP
        phase_ = phase::idle;
        drive_ = 1;
        return;
    case phase::ins:
        if (!take_host_bit(bit)) return;
        if (bits_ < 2) return;
        bits_ = 0;
        switch (shift_) {
        case 0:
            phase_ = phase::dr_len;
            break;
        case 1:
            phase_ = phase::dw_len;
            break;
        case 2:
            phase_ = phase::ar_out;
            // Taken once, before the eight output strobes, so the counters in status_read() step
            // once per address read.
            out_byte_ = status_read();
            break;
        default:
            phase_ = phase::aw_addr;
            break;
        }
        shift_ = 0;
        return;
    case phase::aw_addr:
        if (!take_host_bit(bit)) return;
        if (bits_ == 8) {
            address_ = static_cast<uint8_t>(shift_);
            phase_ = phase::stop;
        }
        return;
    case phase::dw_len:
    case phase::dr_len:
        if (!take_host_bit(bit)) return;
        if (bits_ == 2) {
            if (shift_ != 0) flag("length field other than one byte");
            bits_ = 0;
            shift_ = 0;
            if (phase_ == phase::dw_len) {
                phase_ = phase::dw_data;
            } else {
                phase_ = phase::dr_wait;
                wait_ = cfg.ack_delay;
            }
        }
        return;
    case phase::dw_data:
        if (!take_host_bit(bit)) return;
        if (bits_ == 8) {
            out_byte_ = static_cast<uint8_t>(shift_);
            phase_ = phase::dw_wait;
            wait_ = cfg.ack_delay;
        }
        return;
    case phase::ar_out:
    case phase::dr_out:
        if (dir_ == 0) flag("host drives the data line while the target answers");
        drive_ = (out_byte_ >> bits_) & 1;
        if (++bits_ == 8) phase_ = phase::stop;
        return;
    case phase::dw_wait:
        if (dir_ == 0) flag("host drives the data line while waiting for the acknowledge");
        // With wait_ at 2, two strobes answer 0 and the third answers 1. The write takes effect
        // only on that third strobe, so one that is never acknowledged changes nothing.
        if (!cfg.acknowledge || wait_-- > 0) {
            drive_ = 0;
            return;
        }
        drive_ = 1;
        phase_ = phase::stop;
        data_written(out_byte_);
        return;
    case phase::dr_wait:
        if (dir_ == 0) flag("host drives the data line while waiting for the answer");
        if (!cfg.answer_reads || wait_-- > 0) {
            drive_ = 0;
            return;
        }
        drive_ = 1;
        // This strobe only signals ready; the first data bit goes out on the next one.
        out_byte_ = data_read();
        bits_ = 0;
        phase_ = phase::dr_out;
        return;
    }
}

uint8_t c2_target::status_read() {
    uint8_t status = 0;
    // Both delays count status reads: in_busy_reads of 2 sets 0x02 on two reads, out_ready_reads
    // of 1 holds 0x01 back for one.
    if (busy_reads_ > 0) {
        status |= 0x02;
        --busy_reads_;
    }
    if (out_pending_) {
        if (out_ready_wait_ == 0)
            status |= 0x01;
        else
            --out_ready_wait_;
    }
    return status;
}

void c2_target::queue_out(uint8_t byte) {
    out_pending_ = true;
    out_ready_wait_ = cfg.out_ready_reads;
    out_value_ = byte;
}

void c2_target::data_written(uint8_t byte) {
    if (address_ == fpctl) {
        // Enabling needs 0x02 and then 0x01 at this address; 0x02, 0x02, 0x01 falls back to step 0
        // and enables nothing.
        if (fpctl_step_ == 0 && byte == 0x02) {
            fpctl_step_ = 1;
        } else if (fpctl_step_ == 1 && byte == 0x01) {
            programming_ = true;
            fpctl_step_ = 0;
        } else {
            fpctl_step_ = 0;
        }
    } else if (address_ == fpdat) {
        busy_reads_ = cfg.in_busy_reads;
        fpdat_in(byte);
    }
}

uint8_t c2_target::data_read() {
    if (address_ == 0x00) return cfg.device_id;
    if (address_ == 0x01) return cfg.revision_id;
    if (address_ != fpdat) return 0;
    if (!out_pending_) {
        flag("FPDAT read with nothing ready");
        return 0;
    }
    if (out_ready_wait_ != 0) flag("FPDAT read before OutReady");
    out_pending_ = false;
    uint8_t value = out_value_;
    // Each read queues its successor. For a two-byte block, reading the 0x0D reply queues the
    // first byte, reading that queues the second, and reading the second finds remaining_ at 0 and
    // ends the block.
    if (engine_ == engine::reading) {
        if (remaining_ > 0) {
            queue_out(flash[flash_addr_ % flash.size()]);
            ++flash_addr_;
            --remaining_;
        } else {
            engine_ = engine::idle;
        }
    }
    return value;
}

void c2_target::fpdat_in(uint8_t byte) {
    if (!programming_) return; // flash programming not enabled: no answer at all
    switch (engine_) {
    case engine::idle:
        out_pending_ = false;
        command_ = byte;
        if (byte != 0x03 && byte != 0x06 && byte != 0x07) {
            flag("unknown flash command");
            return;
        }
        queue_out(cfg.command_reply);
        // After any other reply the engine stays idle, so the next byte is taken as a command.
        if (cfg.command_reply != 0x0D) return;
        engine_ = byte == 0x03 ? engine::erase_arm : engine::addr_hi;
        erase_step_ = 0;
        return;
    case engine::addr_hi:
        flash_addr_ = static_cast<unsigned>(byte) << 8;
        engine_ = engine::addr_lo;
        return;
    case engine::addr_lo:
        flash_addr_ |= byte;
        addressed_.push_back(flash_addr_);
        engine_ = engine::length;
        return;
    case engine::length:
        // A length byte of 0 means 256. A block past the end is flagged, yet its accesses wrap
        // round.
        remaining_ = byte ? byte : 256;
        if (flash_addr_ + remaining_ > flash.size()) flag("block beyond the end of the flash");
        queue_out(0x0D);
        engine_ = command_ == 0x06 ? engine::reading : engine::writing;
        return;
    case engine::writing:
        flash[flash_addr_ % flash.size()] &= byte; // programming only clears bits
        ++flash_addr_;
        if (--remaining_ == 0) {
            queue_out(0x0D);
            engine_ = engine::idle;
        }
        return;
    case engine::erase_arm: {
        static constexpr uint8_t arming[] = {0xDE, 0xAD, 0xA5};
        // A wrong byte ends the command with no reply and the flash untouched.
        if (byte != arming[erase_step_]) {
            flag("wrong erase arming byte");
            engine_ = engine::idle;
            return;
        }
        if (++erase_step_ == 3) {
            std::fill(flash.begin(), flash.end(), 0xFF);
            queue_out(0x0D);
            engine_ = engine::idle;
        }
        return;
    }
    case engine::reading:
        flag("byte written during a block read");
        return;
    }
}

} // namespace modhost
