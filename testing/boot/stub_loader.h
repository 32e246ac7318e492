#pragma once
// A minimal boot loader of our own on a disk's first sectors (the boot sector, then two
// sectors of optional parts such as its hooks): it loads the image the way a legacy loader does and starts the real-mode entry through CS:IP = (setup segment +
// 0x20):0000, by default with a stack segment other than the setup's, which QEMU's loader
// and GRUB never do. The scenario chooses the stack, whether a heap is offered and the
// limit announced.
#include <string>

#include "testing/boot/disk.h"
#include "testing/boot/scenarios.h"

namespace ki::boot {

disk stub_loader_disk(const scenario& s, const std::string& image, const std::string& work);

}  // namespace ki::boot
