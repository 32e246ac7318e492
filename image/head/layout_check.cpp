// The entry code reads block fields before any C++ runs, through the offsets of layout.h:
// they must be the record's own.
#include "image/format/param_block.h"
#include "image/head/layout.h"

static_assert(__builtin_offsetof(boot_param_block, self_locate_slot) + 4 == BLOCK_SELF_LOCATE_STACK_TOP);
static_assert(__builtin_offsetof(boot_param_block, header) +
                  __builtin_offsetof(image_header, load_alignment) == BLOCK_LOAD_ALIGNMENT);
static_assert(__builtin_offsetof(boot_param_block, header) +
                  __builtin_offsetof(image_header, unpack_footprint) == BLOCK_UNPACK_FOOTPRINT);
static_assert(LOWEST_OUTPUT_ADDR == hdr::default_load_base);
