#include "image/placement/placement_test_support.h"

// The paging depth the chooser reads; the tests set it.
extern "C" {
u32 paging_5level_active = 0;
}
