// Module files from anywhere: every check of the test host on an unsigned image, none of it run.

#include "testing/modhost/modhost.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<u8> image(data, data + size);
    (void)modhost::check_unsigned_image(image, "");
    return 0;
}
