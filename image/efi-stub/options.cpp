/*
 * Splits a private copy of the command line into parameters and turns the ones the stub knows into
 * global flags and a log threshold. Parsing runs left to right, so a later parameter can override
 * an earlier one: "quiet efi=debug" ends at threshold 10, "efi=debug quiet" at 3. A line that
 * names no known option leaves the globals as they were.
 */
#include "image/efi-stub/options.h"

#include "image/efi-stub/efifb_option.h"
#include "image/efi-stub/firmware.h"
#include "image/efi-stub/log.h"
#include "image/runtime/cmdline.h"
#include "image/runtime/string.h"

extern "C" {
u8 stub_opt_nokaslr;
u8 stub_opt_noinitrd;
u8 stub_opt_no5lvl;
u8 stub_opt_nochunk;
u8 stub_opt_nosoftreserve;
u8 stub_opt_disable_pci_dma;
}

namespace {

constexpr usize parsed_bytes = 2047;

void apply_efi_list(const char* list) {
  // Assigned, not merged: a second list sets both flags afresh, so "efi=nochunk efi=debug" ends
  // with nochunk 0.
  stub_opt_nochunk = list_has_item(list, "nochunk");
  stub_opt_nosoftreserve = list_has_item(list, "nosoftreserve");
  if (list_has_item(list, "disable_early_pci_dma")) stub_opt_disable_pci_dma = 1;
  // Tested second, so the "no_" form wins within one list whatever the order. A list with neither
  // item keeps the earlier value.
  if (list_has_item(list, "no_disable_early_pci_dma")) stub_opt_disable_pci_dma = 0;
  if (list_has_item(list, "debug")) stub_log_threshold = 10;
}

}  // namespace

efi_status parse_stub_options(const char* cmdline) {
  if (!cmdline) return efi::success;
  const usize len = strnlen(cmdline, parsed_bytes);
  void* mem = nullptr;
  // The tokeniser writes into the text it splits.
  const efi_status s = efi_allocate_pool(efi::loader_data, len + 1, &mem);
  if (efi::failed(s)) return s;
  char* copy = static_cast<char*>(mem);
  memcpy(copy, cmdline, len);
  // strnlen may have stopped at 2047 bytes, short of the line's own terminator.
  copy[len] = 0;

  char* cursor = skip_blanks(copy);
  while (*cursor) {
    char *param, *value;
    cursor = cmdline_next_token(cursor, &param, &value);
    // A bare "--" ends the stub's options; "--=1" carries a value and is passed over.
    if (!value && strcmp(param, "--") == 0) break;
    if (strcmp(param, "nokaslr") == 0) {
      stub_opt_nokaslr = 1;
    } else if (strcmp(param, "quiet") == 0) {
      stub_log_threshold = 3;
    } else if (strcmp(param, "noinitrd") == 0) {
      stub_opt_noinitrd = 1;
    } else if (strcmp(param, "no5lvl") == 0) {
      stub_opt_no5lvl = 1;
    } else if (strcmp(param, "efi") == 0) {
      if (value) apply_efi_list(value);
    } else if (strcmp(param, "video") == 0) {
      if (value && strncmp(value, "efifb:", 6) == 0) parse_efifb_value(value + 6);
    }
  }
  efi_free_pool(copy);
  return efi::success;
}
