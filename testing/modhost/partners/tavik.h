#pragma once
// Stand-ins for the tavik data-acquisition framework, its tavik_6071 helper module and the
// host's I/O port space, whose claimed regions they keep account of.

#include "modules/host-abi/tavik.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace modhost::partners {

struct port_region {
    u64 start, length;
    std::string owner;
    bool operator==(const port_region &) const = default;
};

struct tavik_board;

struct tavik_state {
    std::vector<tavik_driver_record *> drivers;
    std::vector<port_region> regions;          // claimed, in claim order
    std::map<u64, int> rejected_chips;         // base -> error subdev_6071_init gives
    int fail_alloc_subdevices = 0;
    std::vector<u64> requested;                // starts of every board request, in order
    std::vector<u64> released;                 // starts of every release, in order
    void reset();
};
tavik_state &tavik();

// Claims ports for someone other than a board (another driver of the host).
void claim_elsewhere(u64 start, u64 length, const std::string &owner);

// A board the framework attaches with a driver, as a user's attach request does. A failed
// attach is detached again by the framework, as the real one does.
struct tavik_board {
    tavik_device_record dev{};
    host_device board_device{};
    std::string name;
    int attach_result = 0;
    ~tavik_board();
};
std::unique_ptr<tavik_board> attach_board(const std::string &driver,
                                          const std::vector<s32> &option_words);
void detach_board(tavik_board &board);

} // namespace modhost::partners
