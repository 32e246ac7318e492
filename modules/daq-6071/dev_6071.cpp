// Board driver for standalone 6071-type parallel I/O chips: each I/O base given at attach
// becomes one subdevice of 4 ports, set up by the tavik_6071 helper module.

#include "modules/daq-6071/dev_6071.h"

namespace {
constexpr unsigned long chip_ports = 4;
constexpr int max_chips = 32;
} // namespace

extern "C" {

int dev_6071_attach(tavik_device_record *dev, attach_options_record *opts) {
    int n = 0;
    while (n < max_chips && opts->option_words[n] != 0) ++n;
    if (n == 0) {
        _dev_warn(dev->board_device, "no devices specified\n");
        return -ki_einval;
    }

    int ret = tavik_alloc_subdevices(dev, n);
    if (ret) return ret;

    for (int i = 0; i < dev->subdevice_count; ++i) {
        tavik_subdevice_record *s = &dev->subdevice_table[i];
        unsigned long base = static_cast<unsigned long>(static_cast<long>(opts->option_words[i]));

        // A chip whose ports belong to someone else is left out; the board still attaches.
        if (__tavik_request_region(dev, base, chip_ports)) {
            s->subdevice_kind = 0;
            continue;
        }
        ret = subdev_6071_init(dev, s, nullptr, base);
        if (ret) {
            __release_region(&ioport_resource, base, chip_ports);
            s->subdevice_kind = 0;
            return ret;
        }
    }
    return 0;
}

// Only subdevices in use own ports, so this releases exactly what attach still holds.
void dev_6071_detach(tavik_device_record *dev) {
    for (int i = 0; i < dev->subdevice_count; ++i) {
        tavik_subdevice_record *s = &dev->subdevice_table[i];
        if (s->subdevice_kind != 0)
            __release_region(&ioport_resource, subdev_6071_regbase(s), chip_ports);
    }
}

tavik_driver_record dev_6071_driver = {
    .list_link = {},
    .name_text = "6071",
    .owner_module = &__this_module,
    .op_attach = dev_6071_attach,
    .op_detach = dev_6071_detach,
    .op_auto_attach = nullptr,
    .board_count = 0,
    .board_stride = 0,
    .board_names = nullptr,
};

int dev_6071_driver_init() { return tavik_driver_register(&dev_6071_driver); }

void dev_6071_driver_exit() { tavik_driver_unregister(&dev_6071_driver); }

} // extern "C"

KI_MODULE_INIT(dev_6071_driver_init);
KI_MODULE_EXIT(dev_6071_driver_exit);
KI_MODULE_LICENSE("GPL");
