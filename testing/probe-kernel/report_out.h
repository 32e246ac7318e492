#pragma once
// The report as the probe prints it, one line at a time: field() starts the line anew with its
// key, emit() sends a line to the serial port.
#include "testing/probe-kernel/report_line.h"

namespace probe {

report_line& field(const char* key);
// prefix, index and suffix make the key: "pci_rom_", 1, "_vendor" gives "pci_rom_1_vendor=".
report_line& field(const char* prefix, u64 index, const char* suffix = "");
void emit(report_line& l);
void emit_text(const char* s);

}  // namespace probe
