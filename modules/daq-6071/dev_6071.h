/*
 * Declares the driver record, its attach and detach callbacks, and the functions registering it.
 */
#pragma once

#include "modules/host-abi/tavik.h"

extern "C" {
int dev_6071_attach(tavik_device_record *dev, attach_options_record *opts);
void dev_6071_detach(tavik_device_record *dev);
int dev_6071_driver_init();
void dev_6071_driver_exit();
extern tavik_driver_record dev_6071_driver;
}
