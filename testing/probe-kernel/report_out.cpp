/*
 * Builds and sends report lines through one shared buffer. A line begun with field() must be
 * emitted before the next field() or emit_text() call, which clears it.
 */
#include "testing/probe-kernel/report_out.h"

#include "testing/probe-kernel/serial.h"

namespace probe {
namespace {
constinit report_line out_line;
}

report_line& field(const char* key) {
  out_line.clear();
  return out_line.text(key).text("=");
}

report_line& field(const char* prefix, u64 index, const char* suffix) {
  out_line.clear();
  return out_line.text(prefix).dec(index).text(suffix).text("=");
}

void emit(report_line& l) {
  serial_write(l.data(), l.size());
  serial_write("\n", 1);
}

void emit_text(const char* s) {
  out_line.clear();
  emit(out_line.text(s));
}

}  // namespace probe
