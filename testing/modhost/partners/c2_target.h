#pragma once
// A microcontroller seen through its C2 interface, simulated at the level of the two lines:
// it decodes the instructions clocked in, answers Address and Data Reads bit by bit, paces
// writes with its acknowledge and status bits, and runs the flash programming engine behind
// FPCTL and FPDAT over a flash of its own.

#include <cstdint>
#include <string>
#include <vector>

namespace modhost {

class c2_target {
public:
    struct config {
        uint8_t device_id = 0x16;
        uint8_t revision_id = 0x02;
        size_t flash_size = 8192;
        int ack_delay = 2;        // polls before a Data Write or Data Read is answered
        bool acknowledge = true;  // false: never raises the data line after a Data Write
        bool answer_reads = true; // false: never answers a Data Read
        int in_busy_reads = 1;    // status reads that still show InBusy after a byte to FPDAT
        int out_ready_reads = 2;  // status reads before a pending byte shows OutReady
        uint8_t command_reply = 0x0D;
        bool present = true; // false: nothing on the lines; the data line floats high
    };

    explicit c2_target(config cfg);

    // The two lines as the port driver drives them.
    void set_clock(int level);
    void set_data(int level);
    void set_data_dir(int dir);
    int get_data() const;
    void elapse_us(unsigned long us); // time passing on the host side

    std::vector<uint8_t> flash;
    bool programming_enabled() const { return programming_; }
    const std::vector<std::string> &violations() const { return violations_; }
    int resets() const { return resets_; }
    // Every 16-bit flash address a block command named, in order.
    const std::vector<unsigned> &addressed() const { return addressed_; }
    config cfg;

private:
    enum class phase {
        idle,
        ins,
        aw_addr,
        ar_out,
        dw_len,
        dw_data,
        dw_wait,
        dr_len,
        dr_wait,
        dr_out,
        stop
    };
    enum class engine { idle, addr_hi, addr_lo, length, reading, writing, erase_arm };

    void strobe(unsigned long low_us);
    bool take_host_bit(int &bit);
    void data_written(uint8_t byte);
    uint8_t data_read();
    uint8_t status_read();
    void fpdat_in(uint8_t byte);
    void queue_out(uint8_t byte);
    void flag(std::string what);

    int clock_ = 1;
    int host_level_ = 1;
    int dir_ = 1;
    int drive_ = 1; // the target's own level while the host has released the line
    unsigned long now_us_ = 0;
    unsigned long clock_low_since_ = 0;

    phase phase_ = phase::idle;
    int bits_ = 0;
    unsigned shift_ = 0;
    int wait_ = 0;
    uint8_t out_byte_ = 0;

    uint8_t address_ = 0;
    bool programming_ = false;
    int fpctl_step_ = 0;

    engine engine_ = engine::idle;
    uint8_t command_ = 0;
    unsigned flash_addr_ = 0;
    unsigned remaining_ = 0;
    int erase_step_ = 0;
    int busy_reads_ = 0;
    bool out_pending_ = false;
    int out_ready_wait_ = 0;
    uint8_t out_value_ = 0;

    int resets_ = 0;
    std::vector<std::string> violations_;
    std::vector<unsigned> addressed_;
};

} // namespace modhost
