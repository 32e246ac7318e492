#include "image/arch/physmem.h"

extern "C" {
// The image runs on identity maps, so a physical address is its own pointer.
u8* arch_phys_ptr(u64 phys, usize) { return reinterpret_cast<u8*>(phys); }
}
