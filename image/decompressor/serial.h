#pragma once
// The decompressor's early serial console: an 8250-compatible UART named by the
// "earlyprintk" or "console" option.
#include "image/format/types.h"

extern "C" {

// I/O bases of ttyS0 and ttyS1.
extern const u32 uart_ports[2];

void uart_setup(int port, int rate);
void serial_console_from_cmdline();

}  // extern "C"
