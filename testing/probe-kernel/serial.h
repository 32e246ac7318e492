/*
 * Programs COM1, then writes bytes to it by polling.
 */
#pragma once
#include "image/format/types.h"

namespace probe {

void serial_init();
void serial_write(const char* s, usize n);

}  // namespace probe
