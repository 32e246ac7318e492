/*
 * Plays the framework that board drivers register with, along with the I/O port space they claim
 * from. attach_board finds a registered driver and calls its op_attach, which comes back through
 * the bound functions to request ports, allocate subdevices and set up chips; detach_board undoes
 * this. The shared record is tavik(), holding drivers, claimed regions and the failures a test has
 * arranged. Subdevice tables belong to this side and are freed here after the driver's op_detach
 * has run.
 */
#include "testing/modhost/partners/tavik.h"

#include "testing/modhost/modhost.h"

#include <cstring>

namespace modhost::partners {

namespace {

constexpr int ebusy = 16, eio = 5, einval = 22;
constexpr u64 io_space_end = 0x10000;
constexpr s32 kind_digital_io = 5;

port_resource_record *ioport_slot;

void count(const char *name) { count_call(name); }

// Hung on a subdevice's chip_private by s_subdev_6071_init and deleted by free_subdevices.
struct chip_state {
    unsigned long base;
};

bool overlaps(u64 start, u64 length) {
    for (const auto &r : tavik().regions)
        if (start < r.start + r.length && r.start < start + length) return true;
    return false;
}

int claim(u64 start, u64 length, const std::string &owner) {
    // Comparing with the space left avoids an overflow in start + length. At 0xFFF8 a length of 8
    // fits exactly and 9 is refused.
    if (length == 0 || start >= io_space_end || length > io_space_end - start) return -einval;
    if (overlaps(start, length)) return -ebusy;
    tavik().regions.push_back({start, length, owner});
    return 0;
}

// Clears the pointer and the count, so a second call, such as the destructor's after detach_board,
// does nothing.
void free_subdevices(tavik_device_record &dev) {
    for (int i = 0; i < dev.subdevice_count; ++i) {
        auto *chip = static_cast<chip_state *>(dev.subdevice_table[i].chip_private);
        delete chip;
    }
    delete[] dev.subdevice_table;
    dev.subdevice_table = nullptr;
    dev.subdevice_count = 0;
}

int s_driver_register(tavik_driver_record *drv) {
    count("tavik_driver_register");
    for (auto *d : tavik().drivers)
        if (std::strcmp(d->name_text, drv->name_text) == 0) return -ebusy;
    tavik().drivers.push_back(drv);
    return 0;
}

void s_driver_unregister(tavik_driver_record *drv) {
    count("tavik_driver_unregister");
    if (std::erase(tavik().drivers, drv) != 1) fault("tavik_driver_unregister of a driver not registered");
}

int s_alloc_subdevices(tavik_device_record *dev, int n) {
    count("tavik_alloc_subdevices");
    // This failure is not cleared on use; it applies to every call until the test changes or
    // resets it.
    if (int e = tavik().fail_alloc_subdevices) return e;
    if (n <= 0) return -einval;
    if (dev->subdevice_table) fault("tavik_alloc_subdevices called twice for one board");
    // The braces zero the records, so chip_private starts out null and can be deleted even if the
    // chip is never set up.
    dev->subdevice_table = new tavik_subdevice_record[usize(n)]{};
    for (int i = 0; i < n; ++i) dev->subdevice_table[i].owner = dev;
    dev->subdevice_count = n;
    return 0;
}

// The framework reports a region it cannot have as an I/O error.
int s_request_region(tavik_device_record *dev, unsigned long start, unsigned long len) {
    count("__tavik_request_region");
    // Recorded before the claim, so refused requests appear in the list too.
    tavik().requested.push_back(start);
    const char *owner = dev->board_name ? dev->board_name : "board";
    return claim(start, len, owner) ? -eio : 0;
}

void s_release_region(port_resource_record *root, u64 start, u64 len) {
    count("__release_region");
    if (root != ioport_slot) fault("__release_region outside the I/O port space");
    tavik().released.push_back(start);
    auto &v = tavik().regions;
    // Start and length must both match a claim; releasing part of a region is a fault.
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->start == start && it->length == len) {
            v.erase(it);
            return;
        }
    fault("__release_region of ports not claimed: " + std::to_string(start));
}

int s_subdev_6071_init(tavik_device_record *dev, tavik_subdevice_record *s,
                       int (*io)(tavik_device_record *, tavik_subdevice_record *, int, int),
                       unsigned long base) {
    count("subdev_6071_init");
    if (io) fault("subdev_6071_init given a register-access operation");
    if (s < dev->subdevice_table || s >= dev->subdevice_table + dev->subdevice_count)
        fault("subdev_6071_init of a subdevice not of this board");
    if (auto it = tavik().rejected_chips.find(base); it != tavik().rejected_chips.end()) {
        // A rejected chip may be left half set up; the driver marks it unused.
        s->subdevice_kind = kind_digital_io;
        return it->second;
    }
    // Setting up the same subdevice again replaces its earlier chip state; the first time this
    // deletes null.
    delete static_cast<chip_state *>(s->chip_private);
    s->chip_private = new chip_state{base};
    s->subdevice_kind = kind_digital_io;
    s->channel_count = 24;
    return 0;
}

unsigned long s_subdev_6071_regbase(tavik_subdevice_record *s) {
    count("subdev_6071_regbase");
    auto *chip = static_cast<chip_state *>(s->chip_private);
    if (!chip) {
        fault("subdev_6071_regbase of a subdevice never set up");
        return 0;
    }
    return chip->base;
}

} // namespace

tavik_state &tavik() {
    static tavik_state s;
    return s;
}

void tavik_state::reset() { *this = tavik_state{}; }

void claim_elsewhere(u64 start, u64 length, const std::string &owner) {
    // Uses the same region table as the driver's requests, so a driver asking for these ports
    // later gets the I/O error.
    if (claim(start, length, owner)) fault("claim_elsewhere: ports already claimed");
}

std::unique_ptr<tavik_board> attach_board(const std::string &driver,
                                          const std::vector<s32> &option_words) {
    tavik_driver_record *drv = nullptr;
    for (auto *d : tavik().drivers)
        if (driver == d->name_text) drv = d;
    // Null means only that no such driver is registered. A failed attach still returns a board,
    // with the error in attach_result.
    if (!drv) return nullptr;
    auto board = std::make_unique<tavik_board>();
    board->name = "tavik0";
    board->board_device.kobj.name = board->name.c_str();
    board->dev.board_device = &board->board_device;
    board->dev.driver = drv;
    board->dev.board_name = drv->name_text;
    attach_options_record opts{};
    // opts starts zeroed and the last byte is never written, so a long name is cut but stays
    // terminated.
    std::strncpy(opts.board_label, driver.c_str(), sizeof opts.board_label - 1);
    for (usize i = 0; i < option_words.size() && i < 32; ++i) opts.option_words[i] = option_words[i];
    board->attach_result = drv->op_attach(&board->dev, &opts);
    if (board->attach_result == 0) {
        board->dev.attached = 1;
    } else {
        // The driver's detach also runs after a failed attach, to undo whatever part succeeded.
        // The subdevices are freed after it, because it may still ask for their chip base.
        drv->op_detach(&board->dev);
        free_subdevices(board->dev);
    }
    return board;
}

void detach_board(tavik_board &board) {
    // Makes repeated calls harmless, and skips boards whose attach failed and was already undone.
    if (!board.dev.attached) return;
    board.dev.driver->op_detach(&board.dev);
    free_subdevices(board.dev);
    board.dev.attached = 0;
}

// Frees memory only and does not call op_detach; call detach_board first if the driver is to
// release its ports.
tavik_board::~tavik_board() { free_subdevices(dev); }

MODHOST_FUNC(tavik_driver_register, s_driver_register);
MODHOST_FUNC(tavik_driver_unregister, s_driver_unregister);
MODHOST_FUNC(tavik_alloc_subdevices, s_alloc_subdevices);
MODHOST_FUNC(__tavik_request_region, s_request_region);
MODHOST_FUNC(__release_region, s_release_region);
MODHOST_FUNC(subdev_6071_init, s_subdev_6071_init);
MODHOST_FUNC(subdev_6071_regbase, s_subdev_6071_regbase);
MODHOST_DATA(ioport_resource, port_resource_record, ioport_slot, [](void *p) {
    auto *r = static_cast<port_resource_record *>(p);
    r->start = 0;
    // The end is inclusive: 0x10000 - 1 = 0xFFFF, the last port.
    r->end = io_space_end - 1;
    r->name = "PCI IO";
    r->flags = 0x100;
});

} // namespace modhost::partners
