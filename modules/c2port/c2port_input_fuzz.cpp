// Whatever user space writes to a port's attribute files: core.ko, loaded once in the test host,
// takes sequences of attribute writes, reads and flash transfers built from the input against a
// simulated target. Nothing may fault the host, confuse the target, or write past a buffer.
//
// The module file and the certificate it is signed with come from the environment
// (KI_FUZZ_CORE_MODULE, KI_MODULE_CERT): the module is built by the main build.

#include "modules/c2port/c2port.h"
#include "testing/modhost/modhost.h"
#include "testing/modhost/partners/c2_port_driver.h"
#include "testing/modhost/partners/device_model.h"
#include "testing/modhost/partners/host_services.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace dm = modhost::partners;
using register_fn = c2port_record *(const char *, c2port_client_ops *);
using unregister_fn = void(c2port_record *);

struct loaded {
    std::unique_ptr<modhost::module> mod;
    register_fn *reg = nullptr;
    unregister_fn *unreg = nullptr;
};

loaded &core() {
    static loaded l = [] {
        loaded l;
        const char *path = std::getenv("KI_FUZZ_CORE_MODULE");
        if (!path) {
            std::fprintf(stderr, "KI_FUZZ_CORE_MODULE names no module file\n");
            std::abort();
        }
        auto r = modhost::load(path);
        if (!r.error.empty() || r.init_result != 0) {
            std::fprintf(stderr, "core.ko did not load: %s\n", r.error.c_str());
            std::abort();
        }
        l.reg = r.mod->exported_fn<register_fn>("c2port_device_register");
        l.unreg = r.mod->exported_fn<unregister_fn>("c2port_device_unregister");
        l.mod = std::move(r.mod);
        return l;
    }();
    return l;
}

struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    std::string text() {
        size_t len = byte() % 12;
        std::string t;
        while (len-- && n) t.push_back(char(byte()));
        return t;
    }
};

const char *const text_attrs[] = {"name",   "flash_blocks_num", "flash_block_size", "flash_size",
                                  "access", "reset",            "dev_id",           "rev_id",
                                  "flash_access", "flash_erase"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    loaded &l = core();
    // The module stays loaded, but each input starts from fresh stand-ins: their logs (every
    // delay a transfer asks for, every mutex set up) would grow for the whole run.
    modhost::host().reset();
    dm::services().reset();
    dm::device_model().reset();
    input in{data, size};
    // Small flashes, so that a transfer stays quick; the geometry comes from the input.
    u16 block = u16(1 + in.byte() % 64), blocks = u16(1 + in.byte() % 8);
    dm::c2_port_driver drv(block, blocks);
    c2port_record *port = l.reg("fuzz", &drv.ops);
    if (ki_is_err(port)) std::abort();
    const std::string dev = "c2port" + std::to_string(port->port_number);

    for (int steps = 0; in.n && steps < 16; ++steps) {
        uint8_t op = in.byte();
        const char *attr = text_attrs[in.byte() % 10];
        switch (op % 4) {
        case 0:
            if (dm::attr_mode(dev, attr) & 0200) dm::write_attr(dev, attr, in.text());
            break;
        case 1:
            if (dm::attr_mode(dev, attr) & 0444) dm::read_attr(dev, attr, nullptr);
            break;
        case 2: {
            s64 offset = s64(int16_t(in.byte() | in.byte() << 8));
            std::vector<u8> out;
            dm::read_bin(dev, "flash_data", offset, in.byte() * 2u, &out, in.byte() & 1);
            break;
        }
        case 3: {
            s64 offset = s64(int16_t(in.byte() | in.byte() << 8));
            dm::write_bin(dev, "flash_data", offset, std::vector<u8>(in.byte() * 2u, 0x3C),
                          in.byte() & 1);
            break;
        }
        }
    }
    l.unreg(port);
    if (!modhost::host().faults.empty() || !drv.target.violations().empty() ||
        drv.unlocked_line_ops || drv.foreign_line_ops)
        std::abort();
    return 0;
}
