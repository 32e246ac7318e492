/*
 * Holds the global pointer to the boot parameter block, initially null.
 */
#include "image/format/param_block.h"

extern "C" {
boot_param_block* param_block_ptr;
}
